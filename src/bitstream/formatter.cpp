// Frame formatter: the main data of all frames forms one continuous bit sequence
// laid into the main-data rooms of the frames one after the other; a frame's
// header and side information go out when that sequence first needs room in the
// frame (ISO/IEC 11172-3, 2.4.3.4.1 main_data_begin, Figure A.7.a).
#include "bitstream/formatter.h"

#include <algorithm>
#include <new>

#include "common/error.h"

namespace quaver {
namespace {

void put(const formatter_state& fs, std::uint32_t value, int count) {
    if (fs.stream) {
        put_bits(*fs.stream, value, count);
    } else {
        fs.put_output(value, count);
    }
}

void output_list(const formatter_state& fs, const bit_field_list& list) {
    const bit_field* f = list.fields.data();
    if (fs.stream) {
        bit_run_writer writer(*fs.stream);
        const std::uint32_t n = list.count;
        for (std::uint32_t i = 0; i < n; ++i) writer.put(f[i].value, static_cast<int>(f[i].length));
        writer.finish();
    } else {
        for (std::uint32_t i = 0; i < list.count; ++i) {
            fs.put_output(f[i].value, static_cast<int>(f[i].length));
        }
    }
}

// Writes fields of `list` from `first` on while they fit into the `room` bits
// left in the frame being filled; returns the index of the first field left.
template <class Output>
std::uint32_t output_fitting(const bit_field_list& list, std::uint32_t first, int room, int& used,
                             Output&& output) {
    const bit_field* f = list.fields.data();
    const std::uint32_t n = list.count;
    std::uint32_t i = first;
    int u = 0;
    for (; i < n; ++i) {
        const int count = static_cast<int>(f[i].length);
        if (count > room - u) break;
        // Whole 32-bit fields, as the frame encoder packs its Huffman data, get a
        // path of their own with the count known.
        if (count == 32) {
            output(f[i].value, 32);
        } else if (count != 0) {
            output(f[i].value, count);
        }
        u += count;
    }
    used = u;
    return i;
}

struct queue_totals {
    int links = 0;
    int frame_length = 0;    // bits
    int side_info_bits = 0;  // bits
};

queue_totals queued_totals(const formatter_state& fs) {
    queue_totals t;
    for (const side_info_link* l = fs.side_queue.get(); l; l = l->next.get()) {
        ++t.links;
        t.frame_length += l->frame_length;
        t.side_info_bits += l->side_info_bits;
    }
    return t;
}

std::unique_ptr<side_info_link> new_link(const frame_parts& parts) {
    try {
        auto link = std::make_unique<side_info_link>();
        link->header = new_holder(static_cast<int>(parts.header->count));
        link->frame_side_info = new_holder(static_cast<int>(parts.frame_side_info->count));
        for (int ch = 0; ch < parts.channel_count; ++ch) {
            link->channel_side_info[ch] =
                new_holder(static_cast<int>(parts.channel_side_info[ch]->count));
        }
        for (int gr = 0; gr < parts.granule_count; ++gr) {
            for (int ch = 0; ch < parts.channel_count; ++ch) {
                link->granule_side_info[gr][ch] =
                    new_holder(static_cast<int>(parts.granule_side_info[gr][ch]->count));
            }
        }
        return link;
    } catch (const std::bad_alloc&) {
        throw fatal_error("cannot allocate side_info_link", console_stream::err, 1);
    }
}

std::unique_ptr<side_info_link> new_spare_link(const link_capacities& c) {
    try {
        auto link = std::make_unique<side_info_link>();
        link->header = new_holder(c.header);
        link->frame_side_info = new_holder(c.frame_side_info);
        for (bit_field_holder& h : link->channel_side_info) h = new_holder(c.channel_side_info);
        for (auto& granule : link->granule_side_info) {
            for (bit_field_holder& h : granule) h = new_holder(c.granule_side_info);
        }
        return link;
    } catch (const std::bad_alloc&) {
        throw fatal_error("cannot allocate side_info_link", console_stream::err, 1);
    }
}

// load_holder with the same bits in fewer fields: 32 bits each and a shorter
// last one, which output_list writes with fewer calls. Lists with a field over 32
// bits are copied as they are. Returns the bits of the list.
int load_packed(bit_field_holder& holder, const bit_field_list& list) {
    if (static_cast<int>(list.count) > holder.capacity) {
        grow_holder(holder, static_cast<int>(list.count) + holder_spare_slots);
    }
    bit_field* const first = holder.list.fields.data();
    bit_field* out = first;
    std::uint64_t pending = 0;
    int pending_bits = 0;  // 0 to 31
    int bits = 0;
    for (std::uint32_t i = 0; i < list.count; ++i) {
        const int length = static_cast<int>(list.fields[i].length);
        if (length > 32) {
            load_holder(holder, list);
            return list_bits(list);
        }
        if (length == 0) continue;
        const std::uint64_t value = list.fields[i].value & (~std::uint64_t{0} >> (64 - length));
        pending = (pending << length) | value;
        pending_bits += length;
        bits += length;
        if (pending_bits >= 32) {
            pending_bits -= 32;
            *out++ = bit_field{static_cast<std::uint32_t>(pending >> pending_bits), 32};
        }
    }
    if (pending_bits != 0) {
        const std::uint64_t mask = (std::uint64_t{1} << pending_bits) - 1u;
        *out++ = bit_field{static_cast<std::uint32_t>(pending & mask),
                           static_cast<std::uint32_t>(pending_bits)};
    }
    holder.list.count = static_cast<std::uint32_t>(out - first);
    return bits;
}

// Copies the bits of the frame's header and side information into a link at
// the tail of the queue; returns their length in bits.
int store_side_info(formatter_state& fs, const frame_parts& parts) {
    std::unique_ptr<side_info_link> link;
    if (fs.free_links) {
        link = std::move(fs.free_links);
        fs.free_links = std::move(link->next);
    } else {
        link = new_link(parts);
        ++fs.links_allocated;
    }
    link->next = nullptr;
    link->frame_length = parts.frame_length;
    link->granule_count = parts.granule_count;
    link->channel_count = parts.channel_count;

    int bits = load_packed(link->header, *parts.header);
    bits += load_packed(link->frame_side_info, *parts.frame_side_info);
    for (int ch = 0; ch < parts.channel_count; ++ch) {
        bits += load_packed(link->channel_side_info[ch], *parts.channel_side_info[ch]);
    }
    for (int gr = 0; gr < parts.granule_count; ++gr) {
        for (int ch = 0; ch < parts.channel_count; ++ch) {
            bits += load_packed(link->granule_side_info[gr][ch], *parts.granule_side_info[gr][ch]);
        }
    }
    link->side_info_bits = bits;

    side_info_link* raw = link.get();
    if (fs.side_queue_tail) {
        fs.side_queue_tail->next = std::move(link);
    } else {
        fs.side_queue = std::move(link);
    }
    fs.side_queue_tail = raw;
    return bits;
}

// Writes the header and side information of the first queued frame, which becomes
// the frame being filled; returns the bits written.
int write_side_info(formatter_state& fs) {
    if (!fs.side_queue) {
        // Main data that needs the room of a frame not handed in yet: the caller's
        // bit reservoir never allows it, and writing on would misplace every header.
        fail("main data does not fit into the frames handed in");
    }
    std::unique_ptr<side_info_link> link = std::move(fs.side_queue);
    fs.side_queue = std::move(link->next);
    if (!fs.side_queue) fs.side_queue_tail = nullptr;
    link->next = std::move(fs.free_links);
    fs.free_links = std::move(link);

    const side_info_link& l = *fs.free_links;
    fs.frame_size = l.frame_length;
    output_list(fs, l.header.list);
    output_list(fs, l.frame_side_info.list);
    for (int ch = 0; ch < l.channel_count; ++ch) output_list(fs, l.channel_side_info[ch].list);
    for (int gr = 0; gr < l.granule_count; ++gr) {
        for (int ch = 0; ch < l.channel_count; ++ch) {
            output_list(fs, l.granule_side_info[gr][ch].list);
        }
    }
    return l.side_info_bits;
}

int write_main_list(formatter_state& fs, const bit_field_list& list) {
    int bits = 0;
    std::uint32_t i = 0;
    while (i < list.count) {
        // The fields that fit into the room left in a frame already begun go
        // out as write_main_bits would send them, without its checks.
        if (fs.frame_bit_count != fs.frame_size) {
            int used = 0;
            if (fs.stream) {
                bit_run_writer writer(*fs.stream);
                i = output_fitting(list, i, fs.bits_remaining, used,
                                   [&writer](std::uint32_t value, int count) {
                                       writer.put(value, count);
                                   });
                writer.finish();
            } else {
                i = output_fitting(list, i, fs.bits_remaining, used,
                                   [&fs](std::uint32_t value, int count) {
                                       fs.put_output(value, count);
                                   });
            }
            fs.frame_bit_count += used;
            fs.bits_remaining -= used;
            bits += used;
            if (i == list.count) break;
        }
        const bit_field& f = list.fields[i];
        write_main_bits(fs, f.value, static_cast<int>(f.length));
        bits += static_cast<int>(f.length);
        ++i;
    }
    return bits;
}

// Main data in stream order: per granule and channel the scalefactors, the Huffman
// data and the user spectrum, then the ancillary bits of the frame.
int write_main_data(formatter_state& fs, const frame_parts& parts) {
    int bits = 0;
    for (int gr = 0; gr < parts.granule_count; ++gr) {
        for (int ch = 0; ch < parts.channel_count; ++ch) {
            bits += write_main_list(fs, *parts.scalefactor_data[gr][ch]);
            bits += write_main_list(fs, *parts.huffman_data[gr][ch]);
            bits += write_main_list(fs, *parts.user_spectrum[gr][ch]);
        }
    }
    bits += write_main_list(fs, *parts.ancillary);
    return bits;
}

}  // namespace

bit_field_holder new_holder(int capacity) {
    bit_field_holder holder;
    try {
        holder.list.fields.reserve(static_cast<std::size_t>(capacity));
    } catch (const std::bad_alloc&) {
        fail("cannot allocate a bit field list");
    }
    holder.list.fields.resize(static_cast<std::size_t>(capacity));
    holder.capacity = capacity;
    return holder;
}

void grow_holder(bit_field_holder& holder, int capacity) {
    bit_field_holder grown = new_holder(capacity);
    const int kept = std::min(holder.capacity, capacity);
    std::copy_n(holder.list.fields.begin(), kept, grown.list.fields.begin());
    grown.list.count = static_cast<std::uint32_t>(kept);
    holder = std::move(grown);
}

void load_holder(bit_field_holder& holder, const bit_field_list& list) {
    holder.list.count = 0;
    const int count = static_cast<int>(list.count);
    if (count <= holder.capacity) {
        // Room for every field: copied at once, the zero-length ones left out.
        bit_field* to = holder.list.fields.data();
        std::uint32_t n = 0;
        for (std::uint32_t i = 0; i < list.count; ++i) {
            to[n] = list.fields[i];
            n += list.fields[i].length != 0 ? 1u : 0u;
        }
        holder.list.count = n;
        return;
    }
    for (std::uint32_t i = 0; i < list.count; ++i) {
        add_field(holder, list.fields[i].value, list.fields[i].length);
    }
}

void free_holder(bit_field_holder& holder) { holder = bit_field_holder(); }

int list_bits(const bit_field_list& list) {
    int bits = 0;
    for (std::uint32_t i = 0; i < list.count; ++i) bits += static_cast<int>(list.fields[i].length);
    return bits;
}

void write_main_bits(formatter_state& fs, std::uint32_t value, int count) {
    if (count == 0) return;
    if (fs.frame_bit_count == fs.frame_size) {
        fs.frame_bit_count = write_side_info(fs);
        fs.bits_remaining = fs.frame_size - fs.frame_bit_count;
    }
    if (count > fs.bits_remaining) {
        // The high part ends this frame; the low part starts the next main-data room.
        const int high = fs.bits_remaining;
        const int low = count - high;
        put(fs, value >> low, high);
        fs.frame_bit_count = write_side_info(fs);
        fs.bits_remaining = fs.frame_size - fs.frame_bit_count;
        put(fs, value, low);
        count = low;
    } else {
        put(fs, value, count);
    }
    fs.frame_bit_count += count;
    fs.bits_remaining -= count;
}

void reserve_links(formatter_state& fs, int count, const link_capacities& capacities) {
    while (fs.links_allocated < count) {
        std::unique_ptr<side_info_link> link = new_spare_link(capacities);
        link->next = std::move(fs.free_links);
        fs.free_links = std::move(link);
        ++fs.links_allocated;
    }
}

void format_frame(formatter_state& fs, const frame_parts& parts, frame_results& results) {
    fs.put_output = parts.put_output;
    fs.stream = parts.stream;
    results.side_info_bits = store_side_info(fs, parts);
    results.main_data_bits = write_main_data(fs, parts);
    const queue_totals t = queued_totals(fs);
    // Free room left in the frame being filled plus the whole main-data room of every
    // frame still queued: where the next frame's main data will begin. All lengths
    // are whole bytes, so the divisions are exact.
    results.next_back_pointer = fs.bits_remaining / 8 + t.frame_length / 8 - t.side_info_bits / 8;
}

void formatter_flush(formatter_state& fs, const frame_parts& parts, frame_results& results) {
    fs.put_output = parts.put_output;
    fs.stream = parts.stream;
    const queue_totals t = queued_totals(fs);
    // Zero bits up to the end of the frame being filled and then through the room of
    // every queued frame, so that every header is written and each frame has the
    // length its header gives: the stream ends exactly on a frame boundary.
    const int room = fs.bits_remaining + t.frame_length - t.side_info_bits;
    for (int i = 0; i < room / 32; ++i) write_main_bits(fs, 0, 32);
    write_main_bits(fs, 0, room % 32);
    results.side_info_bits = t.side_info_bits;
    results.main_data_bits = room;
    results.next_back_pointer = 0;

    fs.side_queue.reset();
    fs.side_queue_tail = nullptr;
    fs.free_links.reset();
    fs.links_allocated = 0;
    fs.frame_bit_count = 0;
    fs.frame_size = 0;
    fs.bits_remaining = 0;
    fs.put_output = nullptr;
    fs.stream = nullptr;
}

}  // namespace quaver

// Frame formatter: lays each frame's main data behind earlier frames' side
// information, as main_data_begin allows (ISO/IEC 11172-3, 2.4.3.4.1 and
// Figure A.7.a), writing every header and side information when the main data
// first needs room in its frame.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bitstream/bit_stream.h"
#include "common/arrays.h"

namespace quaver {

// One field of the stream: only the `length` low-order bits of `value` are written.
struct bit_field {
    std::uint32_t value = 0;
    std::uint32_t length = 0;  // 1 to 32; fields of length 0 are never stored
};

struct bit_field_list {
    std::uint32_t count = 0;        // fields in use
    std::vector<bit_field> fields;  // `capacity` slots of its holder, in stream order
};

// Owner of a list whose array grows by the needed size plus 8 spare slots, so
// that refilling it every frame stops allocating after the first few frames.
struct bit_field_holder {
    int capacity = 0;  // slots of list.fields
    bit_field_list list;
};

using output_callback = std::function<void(std::uint32_t value, int count)>;

// The formatter's input for one frame: lists owned by the frame encoder.
struct frame_parts {
    output_callback put_output;
    // When set, every bit goes straight to put_bits on this stream instead of
    // through put_output.
    bit_stream* stream = nullptr;
    int frame_length = 0;   // bits, header included
    int granule_count = 0;  // 2
    int channel_count = 0;  // 1 or 2
    const bit_field_list* header = nullptr;
    const bit_field_list* frame_side_info = nullptr;
    std::array<const bit_field_list*, 2> channel_side_info{};  // [ch]
    array2<const bit_field_list*, 2, 2> granule_side_info{};   // [gr][ch]
    array2<const bit_field_list*, 2, 2> scalefactor_data{};    // [gr][ch]
    array2<const bit_field_list*, 2, 2> huffman_data{};        // [gr][ch]
    array2<const bit_field_list*, 2, 2> user_spectrum{};       // [gr][ch]
    const bit_field_list* ancillary = nullptr;
};

struct frame_results {
    int side_info_bits = 0;     // header and side information of this frame
    int main_data_bits = 0;     // main data of this frame
    int next_back_pointer = 0;  // bytes: the main_data_begin of the next frame
};

// A queued copy of one frame's header and side information.
struct side_info_link {
    std::unique_ptr<side_info_link> next;
    int frame_length = 0;
    int side_info_bits = 0;
    int granule_count = 0;
    int channel_count = 0;
    bit_field_holder header;
    bit_field_holder frame_side_info;
    std::array<bit_field_holder, 2> channel_side_info;  // [ch]
    array2<bit_field_holder, 2, 2> granule_side_info;   // [gr][ch]
};

struct formatter_state {
    int frame_bit_count = 0;  // bits of the frame being filled already output
    int frame_size = 0;       // frame_length of the frame being filled
    int bits_remaining = 0;   // frame_size - frame_bit_count: free main-data room left
    output_callback put_output;
    bit_stream* stream = nullptr;  // frame_parts::stream of the latest call
    // First in, first out: frames whose header and side information wait for their room.
    std::unique_ptr<side_info_link> side_queue;
    side_info_link* side_queue_tail = nullptr;
    // Last in, first out: written links, reused before any new link is allocated.
    std::unique_ptr<side_info_link> free_links;
    int links_allocated = 0;  // links alive in both queues
};

// Slots of the holders of a link made ahead of need.
struct link_capacities {
    int header = 0;
    int frame_side_info = 0;
    int channel_side_info = 0;
    int granule_side_info = 0;
};

// Field lists.
bit_field_holder new_holder(int capacity);
// Resizes to `capacity` slots, keeping the first min(old capacity, capacity) fields.
void grow_holder(bit_field_holder& holder, int capacity);
// Spare slots a holder gets beyond the needed size when it grows.
inline constexpr int holder_spare_slots = 8;
// Appends a field (none for length 0), growing a full holder to count + 9 slots.
inline void add_field(bit_field_holder& holder, std::uint32_t value, std::uint32_t length) {
    if (length == 0) return;
    const int count = static_cast<int>(holder.list.count);
    if (count + 1 > holder.capacity) grow_holder(holder, count + 1 + holder_spare_slots);
    holder.list.fields[static_cast<std::size_t>(count)] = bit_field{value, length};
    holder.list.count = static_cast<std::uint32_t>(count + 1);
}
// Empties the holder and appends copies of every field of `list`.
void load_holder(bit_field_holder& holder, const bit_field_list& list);
void free_holder(bit_field_holder& holder);
int list_bits(const bit_field_list& list);

// Adds links with holders of the given sizes to free_links until `count`
// links are alive, so that a queue that never holds more frames than that
// allocates nothing once they exist.
void reserve_links(formatter_state& fs, int count, const link_capacities& capacities);

// Queues the frame's header and side information, writes its main data and
// reports the next frame's back pointer.
void format_frame(formatter_state& fs, const frame_parts& parts, frame_results& results);
// End of stream: completes the frame being filled and every queued frame with
// zero bits, writing every queued header, then releases every link. Only
// parts.put_output is read.
void formatter_flush(formatter_state& fs, const frame_parts& parts, frame_results& results);

// Of the `written_bits` bits the stream holds, those that form whole frames:
// all of them when the frame being filled is full (or none is begun),
// otherwise all before that frame's header.
inline std::int64_t whole_frame_bits(const formatter_state& fs, std::int64_t written_bits) {
    return fs.frame_bit_count == fs.frame_size ? written_bits : written_bits - fs.frame_bit_count;
}

// Writes main data, writing the next queued header and side information when the
// frame being filled is full; a field that meets a frame end is split around it.
void write_main_bits(formatter_state& fs, std::uint32_t value, int count);

}  // namespace quaver

import os
import shutil
from pathlib import Path

import pytest

repo = Path(__file__).resolve().parents[3]


@pytest.fixture(scope="session")
def quaver_cli():
    """The quaver command to compare with: $QUAVER_CLI, else build/quaver of this tree."""
    named = os.environ.get("QUAVER_CLI")
    candidates = [Path(named)] if named else [repo / "build" / "quaver", repo / "build-test" / "quaver"]
    for path in candidates:
        if path.is_file() and os.access(path, os.X_OK):
            return path
    if named or shutil.which("quaver") is None:
        pytest.fail(f"no quaver command at {', '.join(map(str, candidates))}: set QUAVER_CLI")
    return Path(shutil.which("quaver"))

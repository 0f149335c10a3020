import os
import sys
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parents[1]
REPO = PYTHON_DIR.parent
sys.path.insert(0, str(PYTHON_DIR))

from varek_graph import build_paths  # noqa: E402


@pytest.fixture
def program():
    """(varek-core, bridge library) of $VAREK_BUILD_DIR (default build/, relative to the repository);
    skips the test when they are not built."""
    build_dir = Path(os.environ.get("VAREK_BUILD_DIR", "build"))
    if not build_dir.is_absolute():
        build_dir = REPO / build_dir
    binary, bridge = build_paths(build_dir)
    if not (binary.is_file() and bridge.is_file()):
        pytest.skip(f"varek-core is not built: no {binary} or {bridge} (set VAREK_BUILD_DIR)")
    return binary, bridge

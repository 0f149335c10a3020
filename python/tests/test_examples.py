import importlib.util
import shutil
import subprocess
import sys

import pytest

from conftest import REPO

SCRIPT = REPO / "examples" / "python" / "regenerate_examples.py"


def _load_script():
    spec = importlib.util.spec_from_file_location("regenerate_examples", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


EXAMPLES = _load_script().EXAMPLES


@pytest.mark.parametrize("rel", sorted(EXAMPLES))
def test_builder_reproduces_checked_in_example(rel):
    build, inline_args = EXAMPLES[rel]
    assert build().to_json(inline_args=inline_args) == (REPO / rel).read_text(encoding="utf-8")


def test_every_example_is_regenerated():
    on_disk = {p.relative_to(REPO).as_posix()
               for p in list(REPO.glob("examples/*.json")) + list(REPO.glob("examples/network/*.json"))}
    assert on_disk == set(EXAMPLES)


def test_check_mode_reports_a_difference_and_rewrite_repairs_it(tmp_path):
    shutil.copytree(REPO / "examples", tmp_path / "examples", ignore=shutil.ignore_patterns("python"))
    run = lambda *args: subprocess.run([sys.executable, str(SCRIPT), "--root", str(tmp_path), *args],
                                       capture_output=True, text=True)
    assert run("--check").returncode == 0

    mimo = tmp_path / "examples" / "mimo.json"
    mimo.write_text(mimo.read_text().replace('"factor": 64', '"factor": 32', 1))
    checked = run("--check")
    assert checked.returncode == 1
    assert "examples/mimo.json" in checked.stderr
    assert mimo.read_text() != (REPO / "examples" / "mimo.json").read_text()  # --check writes nothing

    assert run().returncode == 0
    assert mimo.read_text() == (REPO / "examples" / "mimo.json").read_text()
    assert run("--check").returncode == 0

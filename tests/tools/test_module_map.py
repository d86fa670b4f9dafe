"""The README's map from the package root to the code is the one the sources give."""
from pathlib import Path

from shared_testkit import tool

ROOT = Path(__file__).resolve().parents[2]


def test_the_readme_map_is_made_from_the_sources():
    module_map = tool("module_map")
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    shown = text.split(module_map.BEGIN + "\n", 1)[1].split(module_map.END, 1)[0]
    assert shown == module_map.table(), "README.md's module map is stale: run python tools/module_map.py --write"


def test_every_root_name_has_one_row_naming_its_module_folder():
    module_map = tool("module_map")
    rows = module_map.table().splitlines()[2:]
    for name, module in module_map.exports().items():
        holding = [r for r in rows if f"`{name}`" in r.split("|")[1]]
        assert len(holding) == 1, name
        assert f"`kelvaracore.{module}`" in holding[0]
        assert (ROOT / "src/kelvaracore" / module).is_dir() or (ROOT / "src/kelvaracore" / f"{module}.py").is_file()

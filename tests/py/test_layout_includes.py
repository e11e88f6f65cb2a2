"""The include rules of docs/architecture.md ("Which folder may include which"), read from the
table itself, hold for every library source: a folder includes only the folders its row names and
its own files."""
import glob
import os
import re

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOC = os.path.join(ROOT, "docs", "architecture.md")
SECTION = "## Which folder may include which"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# A clause after ';' in a row: "`a/` and `b/` include the headers of `p/` itself, not each other"
# (the files directly in p/, none of its other sub-folders).
SUB_RULE = re.compile(r"^`(\w+)/` and `(\w+)/` include the headers of `(\w+)/` itself, not each "
                      r"other$")


def read_table():
    """{folder: (allowed top folders, {sub-folder: extra allowed file})} from the doc's table."""
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    assert SECTION in text, "the include table is gone from docs/architecture.md"
    section = text.split(SECTION, 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"^\| `(\w+)/` \| (.*) \|$", section, re.M)
    assert rows, "no rows in the include table"
    folders = [folder for folder, _ in rows]
    table = {}
    for folder, cell in rows:
        first, *clauses = [c.strip() for c in cell.split(";")]
        allowed = set(re.findall(r"`(\w+)/`", first))
        unknown = allowed - set(folders)
        assert not unknown, f"row {folder}/ names folders without a row: {sorted(unknown)}"
        subs = {}
        for clause in clauses:
            m = SUB_RULE.match(clause)
            assert m, f"row {folder}/: clause the check does not understand: {clause!r}"
            subs[m.group(1)] = subs[m.group(2)] = m.group(3)
        table[folder] = (allowed, subs)
    return table


TABLE = read_table()


def violations(folder):
    allowed, subs = TABLE[folder]
    found = []
    sources = glob.glob(os.path.join(ROOT, folder, "**", "*.cc"), recursive=True)
    sources += glob.glob(os.path.join(ROOT, folder, "**", "*.h"), recursive=True)
    for path in sorted(sources):
        rel = os.path.relpath(path, ROOT)
        own_dir = os.path.dirname(rel)
        sub = own_dir.split(os.sep)[1] if os.sep in own_dir else None
        with open(path, encoding="utf-8") as f:
            includes = INCLUDE.findall(f.read())
        for target in includes:
            top = target.split("/", 1)[0]
            if "/" not in target or not os.path.isdir(os.path.join(ROOT, top)):
                continue  # the schema header, the ONNX library, protobuf
            if top in allowed or os.path.dirname(target) == own_dir:
                continue
            if sub is not None and subs.get(sub) == os.path.dirname(target):
                continue
            found.append(f"{rel}: #include \"{target}\"")
    return found


@pytest.mark.parametrize("folder", sorted(TABLE))
def test_folder_includes_only_what_the_table_allows(folder):
    assert os.path.isdir(os.path.join(ROOT, folder)), f"{folder}/ has a row but no folder"
    found = violations(folder)
    assert not found, "includes the table in docs/architecture.md does not allow:\n" + \
        "\n".join(found)


def test_every_library_folder_has_a_row():
    library = ["common", "parser", "core", "optimizer", "postprocess", "mappers", "quantize",
               "converter", "api", "python"]
    assert sorted(TABLE) == sorted(library)

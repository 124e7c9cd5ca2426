"""Checked-in generated sources against their generators: a table edited by hand, or a
generator changed without re-running it, fails here (and so in scripts/test.sh and CI)."""

import pathlib
import subprocess
import sys

from helpers import ROOT, missing

UCD = pathlib.Path("/usr/share/unicode")


def test_unicode_tables_are_the_generator_output(tmp_path):
    if not (UCD / "UnicodeData.txt").exists():
        missing(f"{UCD} has no Unicode database (scripts/setup.sh installs unicode-data)")
    out = tmp_path / "unicode_tables.cc"
    subprocess.run([sys.executable, str(ROOT / "tools" / "gen_unicode.py"), "--ucd", str(UCD),
                    "--out", str(out)], check=True, capture_output=True)
    checked_in = ROOT / "core" / "src" / "util" / "unicode_tables.cc"
    made = out.read_text(encoding="utf-8").splitlines()
    kept = checked_in.read_text(encoding="utf-8").splitlines()
    first = next((i for i, (a, b) in enumerate(zip(made, kept)) if a != b),
                 min(len(made), len(kept)))
    assert out.read_bytes() == checked_in.read_bytes(), (
        f"{checked_in.relative_to(ROOT)} differs from what tools/gen_unicode.py writes from line "
        f"{first + 1} on; re-run the generator and commit its output")

"""DiffCompressor over diffs that git itself writes: `git diff`, `git show -c` / `--cc`,
`git log -p` and `git format-patch`, made in temporary repositories with fixed names, dates
and settings (the user's git configuration is not read). Each case asserts the exact output
and that the counters add up: the added and removed lines equal git's own --numstat over the
rendered files, less what the noise notes report, and every hunk is either kept or removed."""

import hashlib
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import wisp_ctx._core as core

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="git not installed")

DATE = "2024-01-02T03:04:05+00:00"


def key_of(text):
    return hashlib.md5(text.encode()).hexdigest()[:24]


def compressor(**kwargs):
    return core.DiffCompressor(core.DiffCompressorConfig(**kwargs))


class Repo:
    """A repository in a temporary folder, driven by git under fixed settings."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        self.path.mkdir()
        home = self.path.parent / (self.path.name + "-home")
        home.mkdir()
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
        self.env.update(GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1", HOME=str(home),
                        GIT_AUTHOR_DATE=DATE, GIT_COMMITTER_DATE=DATE, LC_ALL="C", TZ="UTC",
                        GIT_EDITOR="true")
        self.git("init", "-q", "-b", "main")
        for key, value in [("user.name", "Ann Example"), ("user.email", "ann@example.com"),
                           ("core.quotePath", "true"), ("core.autocrlf", "false"),
                           ("diff.noprefix", "false"), ("diff.renames", "true"),
                           ("commit.gpgSign", "false")]:
            self.git("config", key, value)

    def git(self, *args, check=True):
        return subprocess.run(["git", *args], cwd=self.path, env=self.env, check=check,
                              capture_output=True).stdout.decode()

    def write(self, name, text, mode=None):
        path = self.path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode())
        if mode is not None:
            path.chmod(mode)

    def commit(self, message):
        self.git("add", "-A")
        self.git("commit", "-q", "-m", message)


def numbered(n, fmt="line {}"):
    return "".join(fmt.format(i) + "\n" for i in range(1, n + 1))


def numstat(text):
    """Added and removed lines over git's --numstat output (binary entries count 0)."""
    adds = dels = 0
    for row in text.splitlines():
        parts = row.split("\t")
        if len(parts) >= 3 and parts[0].isdigit():
            adds += int(parts[0])
            dels += int(parts[1])
    return adds, dels


HUNK = re.compile(r"^@@+ -")


def check_counters(diff, result, git_counts, omitted_hunks=0):
    """The counters add up: additions and deletions (plus what noise notes report) equal
    git's counts for the rendered files; every hunk of them is kept or removed."""
    notes = re.findall(r"^\[noise hunk elided: .* \(\+(\d+)/-(\d+)\)\]$", result.compressed,
                       flags=re.M)
    adds = result.additions + sum(int(a) for a, _ in notes)
    dels = result.deletions + sum(int(d) for _, d in notes)
    assert (adds, dels) == git_counts
    hunks = sum(1 for line in diff.split("\n") if HUNK.match(line.rstrip("\r")))
    assert result.hunks_kept + result.hunks_removed + omitted_hunks == hunks


def run(diff, **config):
    config.setdefault("min_lines_for_ccr", 0)
    config.setdefault("enable_ccr", False)
    return compressor(**config).compress(diff)


# ---------------------------------------------------------------------------------------
# Changed lines that read like file lines: SQL comments, "++i;", "-- a/b ..."


@pytest.fixture(scope="module")
def sql_repo(tmp_path_factory):
    repo = Repo(tmp_path_factory.mktemp("sql") / "repo")
    repo.write("schema.sql", "create table t (a int);\n\n-- drop table t;\n-- a/b legacy\n"
                             "select 1;\n")
    repo.write("loop.c", "int f(int i) {\n  i = 0;\n  return i;\n}\n")
    repo.commit("one")
    repo.write("schema.sql", "create table t (a int);\nselect 1;\n")
    repo.write("loop.c", "int f(int i) {\n  i = 0;\n++i;\n++ b/x;\n  return i;\n}\n")
    return repo


SQL_OUT = (
    "diff --git a/loop.c b/loop.c\n"
    "--- a/loop.c\n"
    "+++ b/loop.c\n"
    "@@ -1,4 +1,6 @@\n"
    " int f(int i) {\n"
    "   i = 0;\n"
    "+++i;\n"
    "+++ b/x;\n"
    "   return i;\n"
    " }\n"
    "diff --git a/schema.sql b/schema.sql\n"
    "--- a/schema.sql\n"
    "+++ b/schema.sql\n"
    "@@ -1,5 +1,2 @@\n"
    " create table t (a int);\n"
    "-\n"
    "--- drop table t;\n"
    "--- a/b legacy\n"
    " select 1;\n"
    "[2 files changed, +2 -3 lines]")


@pytest.mark.parametrize("noise", [False, True])
def test_changed_lines_that_read_like_file_lines(sql_repo, noise):
    # Before: "+++i;" and "--- drop table t;" went uncounted ("+0 -1 lines"), so with
    # drop_noise_hunks the schema hunk, whose only counted change was the blank line, was
    # elided as noise; "--- a/b legacy" and "+++ b/x;" replaced the files' own "---" and
    # "+++" lines and vanished from their hunks.
    diff = sql_repo.git("diff")
    r = run(diff, drop_noise_hunks=noise)
    assert r.compressed == SQL_OUT
    assert (r.files_affected, r.additions, r.deletions, r.hunks_kept) == (2, 2, 3, 2)
    check_counters(diff, r, numstat(sql_repo.git("diff", "--numstat")))


# ---------------------------------------------------------------------------------------
# Quoted paths, modes, symlinks and submodules


@pytest.fixture(scope="module")
def quoted_repo(tmp_path_factory):
    repo = Repo(tmp_path_factory.mktemp("quoted") / "repo")
    repo.write("plain.txt", "a\n")
    repo.write("\u00e9.txt", "a\n")
    repo.write("\u00e9 x.txt", "a\n")
    repo.write("\u00fc/yarn.lock", "l1\n")
    repo.write("gone.sh", "echo\n", mode=0o755)
    repo.write("img.bin", "\0\1")
    repo.commit("one")
    sub = repo.git("rev-parse", "HEAD").strip()
    repo.write("plain.txt", "b\n")
    repo.write("\u00e9.txt", "b\n")
    repo.write("\u00e9 x.txt", "b\n")
    repo.write("\u00fc/yarn.lock", "l2\n")
    repo.write("run.sh", "#!/bin/sh\n", mode=0o755)
    repo.write("img.bin", "\0\2")
    (repo.path / "gone.sh").unlink()
    os.symlink("plain.txt", repo.path / "link")
    repo.git("add", "-A")
    repo.git("update-index", "--add", "--cacheinfo", f"160000,{sub},sub")
    return repo, sub


def test_quoted_paths_and_modes(quoted_repo):
    # Before: the quoted sections were not sections: their hunks went to the file before
    # (plain.txt gained three hunks, and "ü/yarn.lock" was elided as noise of no lock file);
    # new files all read "new file mode 100644"; the deleted script "deleted file mode 100644".
    # (Paths are quoted as git does by default, core.quotePath true, set here explicitly.)
    repo, sub = quoted_repo
    diff = repo.git("diff", "--cached")
    r = run(diff, drop_noise_hunks=True)
    assert r.compressed == (
        "diff --git a/gone.sh b/gone.sh\n"
        "deleted file mode 100755\n"
        "--- a/gone.sh\n"
        "+++ /dev/null\n"
        "@@ -1 +0,0 @@\n"
        "-echo\n"
        "diff --git a/img.bin b/img.bin\n"
        "Binary files differ\n"
        "diff --git a/link b/link\n"
        "new file mode 120000\n"
        "--- /dev/null\n"
        "+++ b/link\n"
        "@@ -0,0 +1 @@\n"
        "+plain.txt\n"
        "\\ No newline at end of file\n"
        "diff --git a/plain.txt b/plain.txt\n"
        "--- a/plain.txt\n"
        "+++ b/plain.txt\n"
        "@@ -1 +1 @@\n"
        "-a\n"
        "+b\n"
        "diff --git a/run.sh b/run.sh\n"
        "new file mode 100755\n"
        "--- /dev/null\n"
        "+++ b/run.sh\n"
        "@@ -0,0 +1 @@\n"
        "+#!/bin/sh\n"
        "diff --git a/sub b/sub\n"
        "new file mode 160000\n"
        "--- /dev/null\n"
        "+++ b/sub\n"
        "@@ -0,0 +1 @@\n"
        f"+Subproject commit {sub}\n"
        'diff --git "a/\\303\\251 x.txt" "b/\\303\\251 x.txt"\n'
        '--- "a/\\303\\251 x.txt"\t\n'
        '+++ "b/\\303\\251 x.txt"\t\n'
        "@@ -1 +1 @@\n"
        "-a\n"
        "+b\n"
        'diff --git "a/\\303\\251.txt" "b/\\303\\251.txt"\n'
        '--- "a/\\303\\251.txt"\n'
        '+++ "b/\\303\\251.txt"\n'
        "@@ -1 +1 @@\n"
        "-a\n"
        "+b\n"
        'diff --git "a/\\303\\274/yarn.lock" "b/\\303\\274/yarn.lock"\n'
        '--- "a/\\303\\274/yarn.lock"\n'
        '+++ "b/\\303\\274/yarn.lock"\n'
        "[noise hunk elided: \u00fc/yarn.lock (+1/-1)]\n"
        "[9 files changed, +6 -4 lines, 1 hunks omitted]")
    assert (r.files_affected, r.hunks_kept, r.hunks_removed) == (9, 7, 1)
    check_counters(diff, r, numstat(repo.git("diff", "--cached", "--numstat")))


# ---------------------------------------------------------------------------------------
# git format-patch: the signature after the last hunk


@pytest.fixture(scope="module")
def history_repo(tmp_path_factory):
    repo = Repo(tmp_path_factory.mktemp("history") / "repo")
    repo.write("app.py", numbered(12))
    repo.commit("Start")
    repo.write("app.py", numbered(12).replace("line 3\n", "line three\n"))
    repo.write("notes.md", "# Notes\n")
    repo.commit("Second\n\nWith a body.")
    repo.write("app.py", numbered(12).replace("line 3\n", "line three\n")
               .replace("line 11\n", "line 11\nline 11b\n"))
    repo.commit("Third")
    return repo


def test_format_patch_signature(history_repo):
    # Before: the "-- " line of the signature counted as a deletion ("+1 -1 lines") and,
    # with the version line and the blank line after it, stayed in the last hunk.
    patch = history_repo.git("format-patch", "-1", "--stdout", "HEAD")
    assert "\n-- \n" in patch
    head = history_repo.git("rev-parse", "HEAD").strip()
    r = run(patch)
    assert r.compressed == (
        f"From {head} Mon Sep 17 00:00:00 2001\n"
        "From: Ann Example <ann@example.com>\n"
        "Date: Tue, 2 Jan 2024 03:04:05 +0000\n"
        "Subject: [PATCH] Third\n"
        "\n"
        "---\n"
        " app.py | 1 +\n"
        " 1 file changed, 1 insertion(+)\n"
        "\n"
        "diff --git a/app.py b/app.py\n"
        "--- a/app.py\n"
        "+++ b/app.py\n"
        "@@ -9,4 +9,5 @@ line 8\n"
        " line 10\n"
        " line 11\n"
        "+line 11b\n"
        " line 12\n"
        "[1 files changed, +1 -0 lines]")
    check_counters(patch, r, numstat(history_repo.git("show", "--numstat", "--format=", "HEAD")))


def test_log_of_three_commits(history_repo):
    # Before: each commit's header and message became lines of the hunk before it (the
    # next "commit" line and a blank line stayed as context after the last change). Now a
    # hunk ends with its announced lines: the header lines of later commits are dropped
    # like the index lines.
    log = history_repo.git("log", "-p")
    first = history_repo.git("rev-parse", "HEAD").strip()
    r = run(log)
    assert r.compressed == (
        f"commit {first}\n"
        "Author: Ann Example <ann@example.com>\n"
        "Date:   Tue Jan 2 03:04:05 2024 +0000\n"
        "\n"
        "    Third\n"
        "\n"
        "diff --git a/app.py b/app.py\n"
        "--- a/app.py\n"
        "+++ b/app.py\n"
        "@@ -9,4 +9,5 @@ line 8\n"
        " line 10\n"
        " line 11\n"
        "+line 11b\n"
        " line 12\n"
        "diff --git a/app.py b/app.py\n"
        "--- a/app.py\n"
        "+++ b/app.py\n"
        "@@ -1,6 +1,6 @@\n"
        " line 1\n"
        " line 2\n"
        "-line 3\n"
        "+line three\n"
        " line 4\n"
        " line 5\n"
        "diff --git a/notes.md b/notes.md\n"
        "new file mode 100644\n"
        "--- /dev/null\n"
        "+++ b/notes.md\n"
        "@@ -0,0 +1 @@\n"
        "+# Notes\n"
        "diff --git a/app.py b/app.py\n"
        "new file mode 100644\n"
        "--- /dev/null\n"
        "+++ b/app.py\n"
        "@@ -0,0 +1,12 @@\n"
        "+line 1\n"
        "+line 2\n"
        "+line 3\n"
        "+line 4\n"
        "+line 5\n"
        "+line 6\n"
        "+line 7\n"
        "+line 8\n"
        "+line 9\n"
        "+line 10\n"
        "+line 11\n"
        "+line 12\n"
        "[4 files changed, +15 -1 lines]")
    check_counters(log, r, numstat(history_repo.git("log", "--numstat", "--format=")))


# ---------------------------------------------------------------------------------------
# Combined diffs of a merge


@pytest.fixture(scope="module")
def merge_repo(tmp_path_factory):
    repo = Repo(tmp_path_factory.mktemp("merge") / "repo")
    repo.write("f.txt", numbered(10, "{}"))
    repo.write("tail.txt", "a\nb\nc\n")
    repo.commit("base")
    repo.git("checkout", "-q", "-b", "side")
    repo.write("f.txt", numbered(10, "{}").replace("2\n", "two\n", 1).replace("8\n", "eight-side\n"))
    repo.write("tail.txt", "a\nb\nc\nY\n")
    repo.commit("side")
    repo.git("checkout", "-q", "main")
    repo.write("f.txt", numbered(10, "{}").replace("5\n", "five\n").replace("8\n", "eight-main\n"))
    repo.write("tail.txt", "a\nb\nc\nX\n")
    repo.commit("main")
    repo.git("merge", "-q", "side", check=False)
    repo.write("f.txt", "1\ntwo\n3\n4\nfive\n6\n7\neight-both\n9\n10\n")
    repo.write("tail.txt", "a\nb\nc\n")
    repo.commit("merge")
    return repo


MERGE_F = (
    "--- a/f.txt\n"
    "+++ b/f.txt\n"
    "@@@ -1,10 -1,10 +1,10 @@@\n"
    "  1\n"
    "- 2\n"
    "+ two\n"
    "  3\n"
    "  4\n"
    " -5\n"
    " +five\n"
    "  6\n"
    "  7\n"
    "- eight-main\n"
    " -eight-side\n"
    "++eight-both\n"
    "  9\n"
    "  10\n")
MERGE_TAIL = (
    "--- a/tail.txt\n"
    "+++ b/tail.txt\n"
    "@@@ -1,4 -1,4 +1,3 @@@\n"
    "  b\n"
    "  c\n"
    "- X\n"
    " -Y\n")


@pytest.mark.parametrize("how, header", [("--cc", "diff --cc"), ("-c", "diff --combined")])
def test_combined_diff_of_a_merge(merge_repo, how, header):
    # Before: the changes against the second parent (" -5", " +five", " -eight-side",
    # " -Y") were context lines, not counted ("+2 -3 lines"), and " -5" and " +five" were
    # trimmed away.
    diff = merge_repo.git("show", how, "--format=", "HEAD")
    r = run(diff)
    assert r.compressed == (
        f"{header} f.txt\n" + MERGE_F + f"{header} tail.txt\n" + MERGE_TAIL
        + "[2 files changed, +3 -6 lines]")
    # Added: a "+" in a column; removed: a "-" in a column.
    assert (r.additions, r.deletions, r.hunks_kept) == (3, 6, 2)
    check_counters(diff, r, (3, 6))
    # Rendered whole, nothing trimmed: every line of every hunk is there.
    wide = run(diff, max_context_lines=100)
    assert wide.compressed == (
        f"{header} f.txt\n" + MERGE_F + f"{header} tail.txt\n"
        + MERGE_TAIL.replace("@@@\n", "@@@\n  a\n") + "[2 files changed, +3 -6 lines]")


# ---------------------------------------------------------------------------------------
# CRLF: files with CRLF content, and a whole diff saved with CRLF line ends


@pytest.fixture(scope="module")
def crlf_repo(tmp_path_factory):
    repo = Repo(tmp_path_factory.mktemp("crlf") / "repo")
    repo.write("win.txt", "one\r\ntwo\r\nthree\r\n")
    repo.write("yarn.lock", "a@1\n")
    repo.commit("one")
    repo.write("win.txt", "one\r\n2\r\nthree\r\n")
    repo.write("yarn.lock", "a@2\n")
    repo.write("new.txt", "fresh\n")
    repo.git("add", "-A")
    return repo


def test_crlf(crlf_repo):
    diff = crlf_repo.git("diff", "--cached")
    counts = numstat(crlf_repo.git("diff", "--cached", "--numstat"))
    # Files with CRLF content: their lines keep the "\r".
    r = run(diff, drop_noise_hunks=True)
    assert r.compressed == (
        "diff --git a/new.txt b/new.txt\n"
        "new file mode 100644\n"
        "--- /dev/null\n"
        "+++ b/new.txt\n"
        "@@ -0,0 +1 @@\n"
        "+fresh\n"
        "diff --git a/win.txt b/win.txt\n"
        "--- a/win.txt\n"
        "+++ b/win.txt\n"
        "@@ -1,3 +1,3 @@\n"
        " one\r\n"
        "-two\r\n"
        "+2\r\n"
        " three\r\n"
        "diff --git a/yarn.lock b/yarn.lock\n"
        "--- a/yarn.lock\n"
        "+++ b/yarn.lock\n"
        "[noise hunk elided: yarn.lock (+1/-1)]\n"
        "[3 files changed, +2 -1 lines, 1 hunks omitted]")
    check_counters(diff, r, counts)
    # The whole diff with CRLF line ends. Before: "--- /dev/null\r" was no file line (it was
    # dropped), and "yarn.lock\r" no lock file (its hunk stayed).
    crlf = diff.replace("\n", "\r\n")
    r = run(crlf, drop_noise_hunks=True)
    assert r.compressed == (
        "diff --git a/new.txt b/new.txt\r\n"
        "new file mode 100644\r\n"
        "--- /dev/null\r\n"
        "+++ b/new.txt\r\n"
        "@@ -0,0 +1 @@\r\n"
        "+fresh\r\n"
        "diff --git a/win.txt b/win.txt\r\n"
        "--- a/win.txt\r\n"
        "+++ b/win.txt\r\n"
        "@@ -1,3 +1,3 @@\r\n"
        " one\r\r\n"
        "-two\r\r\n"
        "+2\r\r\n"
        " three\r\r\n"
        "diff --git a/yarn.lock b/yarn.lock\r\n"
        "--- a/yarn.lock\r\n"
        "+++ b/yarn.lock\r\n"
        "[noise hunk elided: yarn.lock (+1/-1)]\n"
        "[3 files changed, +2 -1 lines, 1 hunks omitted]")
    check_counters(crlf, r, counts)


# ---------------------------------------------------------------------------------------
# More files than max_files


@pytest.fixture(scope="module")
def many_files_repo(tmp_path_factory):
    repo = Repo(tmp_path_factory.mktemp("many") / "repo")
    for i in range(21):
        repo.write(f"f{i:02}.txt", numbered(30))
    repo.commit("one")
    for i in range(21):
        # File i changes i + 1 lines, except f07, which changes one line like f00: the later
        # of the two is the one dropped.
        changes = 1 if i == 7 else i + 1
        repo.write(f"f{i:02}.txt", numbered(30).replace("line 1\n", "first\n" * changes))
    return repo


def test_more_files_than_max_files(many_files_repo):
    # Before: "[20 files changed, ...]" for 21 files, no word of the dropped one, and no key
    # unless the line count had shrunk enough.
    diff = many_files_repo.git("diff")
    sections = re.split(r"(?m)^(?=diff --git )", diff)[1:]
    by_size = sorted(sections, key=lambda s: -sum(1 for l in s.split("\n") if l[:1] in "+-"
                                                   and not l.startswith(("+++ ", "--- "))))
    kept = [s for s in by_size if "f07.txt" not in s.split("\n")[0]]
    assert len(kept) == 20
    rendered = "".join("".join(l + "\n" for l in s.rstrip("\n").split("\n")
                               if not l.startswith("index ")) for s in kept)
    stats = {row.split("\t")[2]: row.split("\t")[:2]
             for row in many_files_repo.git("diff", "--numstat").splitlines()}
    adds = sum(int(a) for path, (a, _) in stats.items() if path != "f07.txt")
    dels = sum(int(d) for path, (_, d) in stats.items() if path != "f07.txt")
    summary = f"[20 files changed, +{adds} -{dels} lines, 1 files omitted]"
    lines = diff.count("\n") + 1
    rendered_lines = rendered.count("\n") + 1
    for enable_ccr, ratio in [(True, 0.0), (True, 0.8), (False, 0.0)]:
        r = run(diff, max_context_lines=100, enable_ccr=enable_ccr,
                min_compression_ratio_for_ccr=ratio)
        tail = (f"\n[{lines} lines compressed to {rendered_lines}. Retrieve full diff: "
                f"hash={key_of(diff)}]") if enable_ccr else ""
        assert r.compressed == rendered + summary + tail
        assert r.cache_key == (key_of(diff) if enable_ccr else None)
        assert (r.files_affected, r.hunks_kept, r.hunks_removed) == (20, 20, 0)
        check_counters(diff, r, (adds, dels), omitted_hunks=1)

#!/usr/bin/env python3
"""Runs every shell example of README.md as a reader would copy it.

    readme_commands.py SOURCE_DIR BUILD_DIR [README]

The examples are the fenced blocks opened by a line "```sh" ("```bash" and
"```shell" too). They run in
order, each with `bash -e -o pipefail`, in one fresh scratch copy of the
project (its tracked and unignored files) whose build/ holds the built
tovu, report tools, device emulator and bus publisher; HOME and TMPDIR lie in the scratch
folder too. A block right after a line "<!-- no-run: REASON -->" is skipped
(the set-up commands, a phone, root-only system paths, long runs).

Fails on a block that ends with a non-zero status, on a file written outside
the scratch folder (seen with strace, when it works here), on a file of the
copy that a block changed or removed, and on a new file in the copy outside
its scratch/ folder, where the examples keep what they make. Also fails on
an indented code block that is not marked no-run (examples are fenced, so
that none goes unchecked) and on a tovu command without -co (it would read
the system's configuration file, or warn that there is none).

Figures may not drift from what the program prints. A fenced block right
after a line "<!-- output of the block above -->" holds lines that the
previous shell example must print (each a part of one output line, runs of
blanks counted as one). A table with a cell that is a figure (a number with
a decimal point or a thousands separator, alone or in a list) that no
example recomputes must follow a line "<!-- measured: YYYY-MM-DD, HOW -->"
right before it: the date of the measurement and how it is repeated.
"""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

NO_RUN = re.compile(r"^<!-- no-run: .+ -->$")
OUTPUT_OF_ABOVE = "<!-- output of the block above -->"
MEASURED = re.compile(r"^<!-- measured: (\d{4})-(\d{2})-(\d{2}), .+ -->$")
# A cell that is a figure: numbers (one with a decimal point or a thousands
# separator at least), alone or as a list, with a unit at most.
FIGURE_CELL = re.compile(r"^[~≈]?\d[\d.,]*( ?(/|,) ?\d[\d.,]*)*( ?(bytes|%|ns|µs|ms|s|V|mAh))?$")
EXAMPLE_FOLDER = "scratch"
TOVU_CALL = re.compile(r"(^|[\s;&|(])(\./)?build/tovu\s")
# Opened for writing, made, moved, removed, linked or changed in place.
WRITE_CALLS = re.compile(
    r"^(?:\d+ +)?(open|openat|creat|mkdir|mkdirat|rename|renameat|renameat2|unlink|unlinkat|"
    r"rmdir|link|linkat|symlink|symlinkat|truncate|chmod|fchmodat|chown|fchownat|lchown|"
    r"utimensat|mknod|mknodat)\((.*)\) += (-?\d+)")
WRITE_FLAGS = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')
# Where writing is harmless whatever the example.
HARMLESS = ("/dev/null", "/dev/tty", "/dev/pts/", "/proc/self/", "/dev/shm/")


def figure_cell(cell):
    cell = cell.strip()
    return bool(FIGURE_CELL.match(cell)) and ("." in cell or "," in cell)


def measured_tables(lines):
    """Errors for tables of figures without a measurement's mark."""
    errors = []
    i = 0
    while i < len(lines):
        if not lines[i].startswith("|"):
            i += 1
            continue
        start = i
        while i < len(lines) and lines[i].startswith("|"):
            i += 1
        body = lines[start + 2:i]
        figures = any(figure_cell(c) for row in body for c in row.strip().strip("|").split("|")[1:])
        if not figures:
            continue
        mark = MEASURED.match(lines[start - 1].strip()) if start > 0 else None
        if not mark:
            errors.append("README line %d: a table of figures without a line "
                          "\"<!-- measured: YYYY-MM-DD, HOW -->\" right before it" % (start + 1))
    return errors


def blocks(readme_text):
    """(line number, text, skipped, expected output lines or None) per
    example; errors for indented blocks and unmarked tables of figures."""
    lines = readme_text.split("\n")
    found, errors = [], measured_tables(lines)
    i, previous, blank_before = 0, "", True
    while i < len(lines):
        line = lines[i]
        # Fences and marks may be indented up to three blanks (inside a list).
        if re.match(r"^ {0,3}```", line):
            runnable = line.strip()[3:].strip() in ("sh", "bash", "shell")
            start = i + 1
            i += 1
            while i < len(lines) and not re.match(r"^ {0,3}```", lines[i]):
                i += 1
            if previous.strip() == OUTPUT_OF_ABOVE:
                if runnable or not found or found[-1][2]:
                    errors.append("README line %d: an output check after no example that runs"
                                  % start)
                else:
                    wanted = [l.strip() for l in lines[start:i] if l.strip()]
                    found[-1] = found[-1][:3] + ((found[-1][3] or []) + wanted,)
            if runnable:
                skipped = bool(NO_RUN.match(previous.strip()))
                found.append((start + 1, "\n".join(lines[start:i]) + "\n", skipped, None))
                # Without -co tovu reads /etc/tovu.conf, and a missing one puts
                # a warning at the head of what the example keeps.
                for k in range(start, i):
                    if not skipped and TOVU_CALL.search(lines[k]) and " -co " not in lines[k]:
                        errors.append("README line %d: tovu without -co" % (k + 1))
            previous, blank_before = "```", False
            i += 1
            continue
        if line.startswith("    ") and line.strip() and blank_before and not NO_RUN.match(previous.strip()):
            errors.append("README line %d: an indented code block; fence it (```sh, or ```text "
                          "for what is not a command) or mark it no-run" % (i + 1))
        if line.strip():
            previous = line
            blank_before = False
        else:
            blank_before = True
        i += 1
    return found, errors


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        h.update(f.read())
    return h.hexdigest()


def snapshot(root):
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            out[rel] = digest(path) if not os.path.islink(path) else "link:" + os.readlink(path)
    return out


def project_files(source):
    try:
        listed = subprocess.run(["git", "-C", source, "ls-files", "-co", "--exclude-standard", "-z"],
                                check=True, capture_output=True).stdout
        return [p for p in listed.decode().split("\0") if p and os.path.lexists(os.path.join(source, p))]
    except (OSError, subprocess.CalledProcessError):
        out = []
        for folder, dirs, files in os.walk(source):
            dirs[:] = [d for d in dirs if not (d.startswith("build") or d in (".git", "out"))]
            out += [os.path.relpath(os.path.join(folder, f), source) for f in files]
        return out


def become_subreaper():
    """Orphans of the examples (a `tovu -d` is one) become our children."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def run_block(command, cwd, env, timeout, output_path):
    """Runs one example in a process group of its own, its output into
    `output_path`; whatever of it is left when it ends (or times out) is
    killed and reaped. Returns (status, output); status None on a timeout.

    Orphans are reaped while the block runs: a daemon the block stops and
    then waits for (kill -0) must not stay a zombie of ours."""
    with open(output_path, "wb") as output:
        p = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=output,
                             stderr=subprocess.STDOUT, start_new_session=True)
    status = None
    deadline = time.monotonic() + timeout
    try:
        while status is None and time.monotonic() < deadline:
            pid, wstatus = os.waitpid(-1, os.WNOHANG)
            if pid == p.pid:
                status = os.waitstatus_to_exitcode(wstatus)
                p.returncode = status
            elif pid == 0:
                time.sleep(0.01)
    finally:
        if p.pid > 1:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        if p.returncode is None:
            p.wait()
        # The group's orphans die of the kill; one that left the group is
        # given 10 s, then left.
        stop_at = time.monotonic() + 10
        while time.monotonic() < stop_at:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                time.sleep(0.01)
    with open(output_path, "rb") as f:
        return status, f.read()


def outside_writes(trace_path, scratch):
    bad = set()
    with open(trace_path, errors="replace") as f:
        for line in f:
            m = WRITE_CALLS.match(line)
            if not m or int(m.group(3)) < 0:
                continue
            call, args = m.group(1), m.group(2)
            if call in ("open", "openat") and not WRITE_FLAGS.search(args):
                continue
            for path in QUOTED.findall(args):
                if not path.startswith("/"):
                    continue  # relative to a folder of the copy
                real = os.path.normpath(path)
                if real == scratch or real.startswith(scratch + "/"):
                    continue
                if real.startswith(HARMLESS) or real in ("/dev/null", "/dev/tty"):
                    continue
                bad.add(real)
    return sorted(bad)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    source = os.path.abspath(sys.argv[1])
    build = os.path.abspath(sys.argv[2])
    readme = sys.argv[3] if len(sys.argv) > 3 else os.path.join(source, "README.md")
    with open(readme) as f:
        examples, errors = blocks(f.read())
    for e in errors:
        print(e)
    failures = len(errors)
    errors = []

    become_subreaper()
    scratch = os.path.realpath(tempfile.mkdtemp(prefix="tovu-readme."))
    try:
        copy = os.path.join(scratch, "tovu")
        for rel in project_files(source):
            target = os.path.join(copy, rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.join(source, rel), target, follow_symlinks=False)
        for rel in ("tovu", "tools/report/tovu-accuracy", "tools/report/tovu-rows",
                    "tools/emu/libtovu_emu.so", "upower/tovu-upower", "calibrate/tovu-calibrate"):
            if os.path.exists(os.path.join(build, rel)):
                os.makedirs(os.path.dirname(os.path.join(copy, "build", rel)), exist_ok=True)
                shutil.copy2(os.path.join(build, rel), os.path.join(copy, "build", rel))
        for folder in ("home", "tmp"):
            os.makedirs(os.path.join(scratch, folder))
        before = snapshot(copy)
        env = dict(os.environ, HOME=os.path.join(scratch, "home"), TMPDIR=os.path.join(scratch, "tmp"))
        env.pop("TOVU_ROWS", None)
        tracing = subprocess.run(["strace", "-f", "-qq", "--seccomp-bpf", "-o", os.devnull, "true"],
                                 capture_output=True).returncode == 0 if shutil.which("strace") else False
        if not tracing:
            print("strace does not work here: writes outside the scratch folder are not traced")
        else:
            # The leak checker stops the world with ptrace, which a traced
            # process cannot: in a sanitized build it would fail every run.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))

        # A block that leaves a process behind (a daemon not stopped) ends
        # only at the timeout under strace -f, which follows every process.
        block_timeout = float(os.environ.get("TOVU_README_BLOCK_TIMEOUT", "120"))
        ran = skipped = 0
        for number, text, skip, wanted in examples:
            if skip:
                skipped += 1
                continue
            script = os.path.join(scratch, "block-%d.sh" % number)
            with open(script, "w") as f:
                f.write(text)
            command = ["bash", "-e", "-o", "pipefail", script]
            trace = os.path.join(scratch, "block-%d.trace" % number)
            if tracing:
                command = ["strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=%file", "-o", trace] + command
            status, output = run_block(command, copy, env, block_timeout,
                                       os.path.join(scratch, "block-%d.out" % number))
            ran += 1
            if status != 0:
                tail = output.decode(errors="replace").splitlines()[-15:]
                ended = ("timed out after %g s" % block_timeout if status is None
                         else "ended with status %d" % status)
                errors.append("README line %d: the block %s:\n%s\n  output:\n    %s"
                              % (number, ended, text.rstrip(), "\n    ".join(tail)))
                break
            if wanted:
                printed = [" ".join(l.split()) for l in output.decode(errors="replace").splitlines()]
                for w in wanted:
                    w = " ".join(w.split())
                    if not any(w in l for l in printed):
                        errors.append("README line %d: the block does not print: %s" % (number, w))
            if tracing:
                for path in outside_writes(trace, scratch):
                    errors.append("README line %d: wrote outside the scratch folder: %s"
                                  % (number, path))

        after = snapshot(copy)
        for rel, sum_before in sorted(before.items()):
            if rel not in after:
                errors.append("an example removed %s" % rel)
            elif after[rel] != sum_before:
                errors.append("an example overwrote %s" % rel)
        for rel in sorted(set(after) - set(before)):
            if not (rel + "/").startswith(EXAMPLE_FOLDER + "/"):
                errors.append("stray file left in the clone: %s" % rel)
        print("README examples: %d run, %d marked no-run" % (ran, skipped))
        for e in errors:
            print(e)
        return 1 if errors or failures else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs every shell example of README.md as a reader would copy it.

    readme_commands.py SOURCE_DIR BUILD_DIR [README]

The examples are the fenced blocks opened by a line "```sh" ("```bash" and
"```shell" too). They run in
order, each with `bash -e -o pipefail`, in one fresh scratch copy of the
project (its tracked and unignored files) whose build/ holds the built
tovu, report tools and device emulator; HOME and TMPDIR lie in the scratch
folder too. A block right after a line "<!-- no-run: REASON -->" is skipped
(the set-up commands, a phone, root-only system paths, long runs).

Fails on a block that ends with a non-zero status, on a file written outside
the scratch folder (seen with strace, when it works here), on a file of the
copy that a block changed or removed, and on a new file in the copy outside
its scratch/ folder, where the examples keep what they make. Also fails on
an indented code block that is not marked no-run (examples are fenced, so
that none goes unchecked) and on a tovu command without -co (it would read
the system's configuration file, or warn that there is none).
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

NO_RUN = re.compile(r"^<!-- no-run: .+ -->$")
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


def blocks(readme_text):
    """(line number, text, skipped) per example; errors for indented blocks."""
    lines = readme_text.split("\n")
    found, errors = [], []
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
            if runnable:
                skipped = bool(NO_RUN.match(previous.strip()))
                found.append((start + 1, "\n".join(lines[start:i]) + "\n", skipped))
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

    scratch = os.path.realpath(tempfile.mkdtemp(prefix="tovu-readme."))
    try:
        copy = os.path.join(scratch, "tovu")
        for rel in project_files(source):
            target = os.path.join(copy, rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.join(source, rel), target, follow_symlinks=False)
        for rel in ("tovu", "tools/report/tovu-accuracy", "tools/report/tovu-rows",
                    "tools/emu/libtovu_emu.so", "calibrate/tovu-calibrate"):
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

        ran = skipped = 0
        for number, text, skip in examples:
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
            r = subprocess.run(command, cwd=copy, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
            ran += 1
            if r.returncode != 0:
                tail = r.stdout.decode(errors="replace").splitlines()[-15:]
                errors.append("README line %d: the block ended with status %d:\n%s\n  output:\n    %s"
                              % (number, r.returncode, text.rstrip(), "\n    ".join(tail)))
                break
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

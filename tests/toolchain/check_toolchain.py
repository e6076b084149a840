#!/usr/bin/env python3
"""Configures a scratch build the way `make` does and builds two small
targets under strace, then fails, naming what ran, if any program outside
cmake, ninja, clang (with its integrated assembler), lld and the llvm- tools
was started.

    check_toolchain.py SOURCE_DIR SCRATCH_DIR
"""
import os
import re
import shutil
import subprocess
import sys

# What the build may start, by base name: cmake and ninja, clang with its
# integrated assembler, lld, the llvm- object tools, and the shell, Python
# and uname that cmake's own steps use. Any other program start fails the
# check, so the system assembler, the compiler driver's link step and the
# system linker and object tools are caught without being named here.
ALLOWED = {"cmake", "ctest", "ninja", "ld.lld", "lld", "sh", "dash", "bash", "uname", "env"}
ALLOWED_PREFIXES = ("clang", "llvm-", "python3")


def forbidden(name):
    """Whether a started program's base name is outside what the build may run."""
    return name not in ALLOWED and not name.startswith(ALLOWED_PREFIXES)


# Program starts in strace's output: PID execve("PATH", ...) = 0, or, when
# another process's call came between, the call's two halves
#   PID execve("PATH", ... <unfinished ...>
#   PID <... execve resumed>...) = 0
EXEC_CALL = re.compile(r'^(\d+)\s+execve\("([^"]+)",')
EXEC_DONE = re.compile(r'\)\s*=\s*0\s*$')
EXEC_RESUMED = re.compile(r'^(\d+)\s+<\.\.\. execve resumed>')


def started_programs(trace_path):
    pending = {}
    with open(trace_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            call = EXEC_CALL.match(line)
            if call:
                if line.endswith("<unfinished ...>"):
                    pending[call.group(1)] = call.group(2)
                elif EXEC_DONE.search(line):
                    yield call.group(2)
                continue
            resumed = EXEC_RESUMED.match(line)
            if resumed:
                path = pending.pop(resumed.group(1), None)
                if path is not None and EXEC_DONE.search(line):
                    yield path


def traced(trace_path, command, cwd):
    full = ["strace", "-f", "-qq", "-e", "trace=execve", "-o", trace_path] + command
    done = subprocess.run(full, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    if done.returncode != 0:
        sys.stdout.write(done.stdout)
        sys.exit(f"FAILED: {' '.join(command)} exited with {done.returncode}")


def main():
    source, scratch = sys.argv[1], sys.argv[2]
    if shutil.which("strace") is None:
        sys.exit("FAILED: strace is not installed (`make` installs it)")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    build = os.path.join(scratch, "build")
    toolchain = os.path.join(source, "cmake", "clang_lld.cmake")
    steps = [
        ("configure", ["cmake", "-S", source, "-B", build, "-G", "Ninja",
                       f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
                       "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]),
        # One object library (compiles only) and one shared object (compiles
        # and links).
        ("build", ["cmake", "--build", build, "--target", "oxl_util", "oxl_test_plugin"]),
    ]
    bad = []
    runs = 0
    for name, command in steps:
        trace = os.path.join(scratch, f"{name}.trace")
        traced(trace, command, scratch)
        for path in started_programs(trace):
            runs += 1
            if forbidden(os.path.basename(path)):
                bad.append(f"{name}: {path}")
    if runs == 0:
        sys.exit("FAILED: strace recorded no program start")
    if bad:
        print("the build ran programs outside clang, lld and the llvm- tools:")
        for b in sorted(set(bad)):
            print("  " + b)
        sys.exit(1)
    shutil.rmtree(scratch, ignore_errors=True)
    print(f"{runs} program starts, all of them cmake, ninja, clang, lld or the llvm- tools")


if __name__ == "__main__":
    main()

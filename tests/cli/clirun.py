#!/usr/bin/env python3
"""Runs a table of program invocations and compares their results.

A case file is a Python module that defines CASES, a list of dicts:
  name      short label shown on failure (required)
  prog      which program: strings, size, srcfind or unmangle (required)
  args      list of arguments; "{fixtures}" and "{tmp}" are replaced by the
            fixture directory and a fresh per-case temporary directory
  argv0     program name passed as argv[0] (default: prog), so messages
            carry a fixed prefix whatever the build directory is
  stdin     str or bytes fed to standard input (default: nothing)
  stdout    expected standard output, exact (str or bytes); omitted: not checked
  stderr    expected standard error, exact; omitted: must be empty unless
            stderr_contains is given
  stdout_contains / stderr_contains: list of texts that must appear
  status    expected exit status (default 0), or a tuple of the allowed ones;
            a negative value is a signal
  env       extra environment variables (a value of None removes one)
  setup     callable(tmpdir) run before the program, to make input files
  rlimit_as address-space limit in bytes for the child
  rlimit_nofile open-file limit for the child
  timeout   seconds (default 60)
  merge_stderr  standard error goes to the standard output's pipe, so that
            "stdout" holds both in the order the program wrote them
The module may also define check(case, result) hooks inside cases as
"check": callable(stdout_bytes, stderr_bytes) returning an error text or None;
a hook that takes a third argument gets a dict with "tmp" (the case's
temporary directory, still there), "fixtures" (the fixture directory) and
"bins" (program name to path), to inspect the files a run wrote with the
other programs.

Cases run side by side (CLIRUN_JOBS at once, default the number of CPUs):
each has its own temporary directory and its own child process, and the
results are printed in the table's order.
"""
import argparse
import concurrent.futures
import importlib.util
import inspect
import os
import subprocess
import sys
import tempfile


# argv: address-space limit, open-file limit (-1: unchanged), program, then
# the program's own argv.
LIMITED_EXEC = """
import os, resource, sys
limit_as, limit_nofile = int(sys.argv[1]), int(sys.argv[2])
if limit_as >= 0:
    resource.setrlimit(resource.RLIMIT_AS, (limit_as, limit_as))
if limit_nofile >= 0:
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit_nofile, limit_nofile))
os.execv(sys.argv[3], sys.argv[4:])
"""


def as_bytes(v):
    if v is None:
        return None
    if isinstance(v, bytes):
        return v
    return v.encode("utf-8", "surrogateescape")


def subst(text, fixtures, tmp):
    return text.replace("{fixtures}", fixtures).replace("{tmp}", tmp)


def run_case(case, bins, fixtures):
    prog = case["prog"]
    if prog not in bins:
        return "program %s is not built" % prog
    with tempfile.TemporaryDirectory(prefix="clirun-") as tmp:
        if "setup" in case:
            case["setup"](tmp)
        args = [subst(a, fixtures, tmp) if isinstance(a, str) else a for a in case.get("args", [])]
        env = dict(os.environ)
        env.pop("POSIXLY_CORRECT", None)
        env.pop("KOVTARGET", None)
        env["LC_ALL"] = "C"
        for k, v in case.get("env", {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = subst(v, fixtures, tmp)

        stdin = case.get("stdin")
        if isinstance(stdin, str):
            stdin = subst(stdin, fixtures, tmp)
        stdin = as_bytes(stdin)
        try:
            argv = [case.get("argv0", prog)] + args
            executable = bins[prog]
            if "rlimit_as" in case or "rlimit_nofile" in case:
                # Limits are set by a small launcher that then becomes the
                # program: a function run between fork and exec is unsafe
                # while other threads run cases.
                argv = [sys.executable, "-c", LIMITED_EXEC, str(case.get("rlimit_as", -1)),
                        str(case.get("rlimit_nofile", -1)), executable] + argv
                executable = sys.executable
            p = subprocess.run(argv, executable=executable,
                               input=stdin if stdin is not None else b"",
                               stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT if case.get("merge_stderr") else subprocess.PIPE,
                               env=env, cwd=subst(case.get("cwd", "{tmp}"), fixtures, tmp),
                               timeout=case.get("timeout", 60))
        except subprocess.TimeoutExpired:
            return "timed out"
        problems = []
        out, err = p.stdout, p.stderr if p.stderr is not None else b""
        # Messages may name the temporary directory; compare with it folded back.
        out_cmp = out.replace(tmp.encode(), b"{tmp}").replace(fixtures.encode(), b"{fixtures}")
        err_cmp = err.replace(tmp.encode(), b"{tmp}").replace(fixtures.encode(), b"{fixtures}")
        want_status = case.get("status", 0)
        if p.returncode not in (want_status if isinstance(want_status, tuple) else (want_status,)):
            problems.append("status %d, expected %s" % (p.returncode, want_status))
        if "stdout" in case and out_cmp != as_bytes(case["stdout"]):
            problems.append("stdout differs\n--- expected\n%r\n--- got\n%r" % (as_bytes(case["stdout"]), out_cmp))
        for t in case.get("stdout_contains", []):
            if as_bytes(t) not in out_cmp:
                problems.append("stdout lacks %r\n--- got\n%r" % (t, out_cmp[:4000]))
        if "stderr" in case:
            if err_cmp != as_bytes(case["stderr"]):
                problems.append("stderr differs\n--- expected\n%r\n--- got\n%r" % (as_bytes(case["stderr"]), err_cmp))
        elif "stderr_contains" in case:
            for t in case["stderr_contains"]:
                if as_bytes(t) not in err_cmp:
                    problems.append("stderr lacks %r\n--- got\n%r" % (t, err_cmp[:4000]))
        elif err_cmp and not case.get("stderr_any"):
            problems.append("unexpected stderr %r" % err_cmp[:4000])
        if "check" in case:
            hook = case["check"]
            if len(inspect.signature(hook).parameters) >= 3:
                msg = hook(out, err, {"tmp": tmp, "fixtures": fixtures, "bins": bins})
            else:
                msg = hook(out, err)
            if msg:
                problems.append(msg)
        return "\n".join(problems) if problems else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", action="append", default=[])
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("cases")
    ns = ap.parse_args()
    bins = dict(b.split("=", 1) for b in ns.bin)
    spec = importlib.util.spec_from_file_location("cases", ns.cases)
    mod = importlib.util.module_from_spec(spec)
    sys.path.insert(0, os.path.dirname(os.path.abspath(ns.cases)))
    spec.loader.exec_module(mod)
    failed = 0
    passed = 0
    runnable = [c for c in mod.CASES if c["prog"] in bins]
    skipped = len(mod.CASES) - len(runnable)
    fixtures = os.path.abspath(ns.fixtures)
    jobs = int(os.environ.get("CLIRUN_JOBS", "0")) or os.cpu_count() or 1
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda c: run_case(c, bins, fixtures), runnable))
    for case, msg in zip(runnable, results):
        if msg:
            failed += 1
            print("FAIL %s: %s" % (case["name"], msg))
        else:
            passed += 1
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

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
  status    expected exit status (default 0); a negative value is a signal
  env       extra environment variables (a value of None removes one)
  setup     callable(tmpdir) run before the program, to make input files
  rlimit_as address-space limit in bytes for the child
  rlimit_nofile open-file limit for the child
  timeout   seconds (default 60)
The module may also define check(case, result) hooks inside cases as
"check": callable(stdout_bytes, stderr_bytes) returning an error text or None.
"""
import argparse
import importlib.util
import os
import resource
import subprocess
import sys
import tempfile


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

        def limits():
            if "rlimit_as" in case:
                resource.setrlimit(resource.RLIMIT_AS, (case["rlimit_as"], case["rlimit_as"]))
            if "rlimit_nofile" in case:
                n = case["rlimit_nofile"]
                resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))

        stdin = case.get("stdin")
        if isinstance(stdin, str):
            stdin = subst(stdin, fixtures, tmp)
        stdin = as_bytes(stdin)
        try:
            p = subprocess.run([case.get("argv0", prog)] + args, executable=bins[prog],
                               input=stdin if stdin is not None else b"",
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env, cwd=subst(case.get("cwd", "{tmp}"), fixtures, tmp),
                               preexec_fn=limits, timeout=case.get("timeout", 60))
        except subprocess.TimeoutExpired:
            return "timed out"
        problems = []
        out, err = p.stdout, p.stderr
        # Messages may name the temporary directory; compare with it folded back.
        out_cmp = out.replace(tmp.encode(), b"{tmp}").replace(fixtures.encode(), b"{fixtures}")
        err_cmp = err.replace(tmp.encode(), b"{tmp}").replace(fixtures.encode(), b"{fixtures}")
        want_status = case.get("status", 0)
        if p.returncode != want_status:
            problems.append("status %d, expected %d" % (p.returncode, want_status))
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
            msg = case["check"](out, err)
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
    skipped = 0
    for case in mod.CASES:
        if case["prog"] not in bins:
            skipped += 1
            continue
        msg = run_case(case, bins, os.path.abspath(ns.fixtures))
        if msg:
            failed += 1
            print("FAIL %s: %s" % (case["name"], msg))
        else:
            passed += 1
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

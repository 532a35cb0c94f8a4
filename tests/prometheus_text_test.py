# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# prometheus_text_test.py STATS_TEXT_DUMP: runs the program, which writes
# the kro_stats_text of a live request and reply socket, and reads each
# text with the Prometheus client library's own parser
# (prometheus_client.parser.text_string_to_metric_families): every family
# a kro_ name with HELP and TYPE, counters, the connections gauge per
# endpoint and the duration histogram with the values the program made.
# Run with Debian's /usr/bin/python3 and python3-prometheus-client.
import math
import subprocess
import sys
import tempfile

from prometheus_client.parser import text_string_to_metric_families

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def families(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    check(text.endswith("\n"), f"{path}: the text ends with a newline")
    return {f.name: f for f in text_string_to_metric_families(text)}, text


def value(family, sample_name, **labels):
    for s in family.samples:
        if s.name == sample_name and all(s.labels.get(k) == v for k, v in labels.items()):
            return s.value
    return None


def check_socket(fams, text, kind, expected, counters, histogram, endpoint):
    for name, fam in fams.items():
        check(name.startswith("kro_"), f"{kind}: family {name} is a kro_ name")
        check(fam.documentation != "", f"{kind}: {name} has a HELP text")
        check(f"# TYPE {name}" in text, f"{kind}: {name} has a TYPE line")
        for s in fam.samples:
            check(s.labels.get("type") == kind, f"{kind}: {s.name} has type=\"{kind}\"")
    both = ["connects", "accepts", "connect_failures", "disconnects", "handshake_failures",
            "protocol_errors", "refused", "messages_sent", "messages_received", "bytes_sent",
            "bytes_received"]
    for name in counters + both:
        fam = fams.get("kro_" + name)
        check(fam is not None and fam.type == "counter", f"{kind}: kro_{name} is a counter")
        if fam is None:
            continue
        got = value(fam, f"kro_{name}_total")
        check(got is not None, f"{kind}: kro_{name}_total has a sample")
        if name in expected:
            check(got == expected[name], f"{kind}: kro_{name}_total is {expected[name]}, not {got}")
    conn = fams.get("kro_connections")
    check(conn is not None and conn.type == "gauge", f"{kind}: kro_connections is a gauge")
    if conn is not None:
        got = value(conn, "kro_connections", endpoint=endpoint)
        check(got == 1, f"{kind}: kro_connections{{endpoint=\"{endpoint}\"}} is 1, not {got}")
    hist_name, count = histogram
    h = fams.get(hist_name)
    check(h is not None and h.type == "histogram", f"{kind}: {hist_name} is a histogram")
    if h is None:
        return
    buckets = [(float(s.labels["le"]), s.value) for s in h.samples
               if s.name == hist_name + "_bucket"]
    check(len(buckets) > 5, f"{kind}: {hist_name} has buckets")
    check(buckets == sorted(buckets), f"{kind}: {hist_name}'s buckets rise")
    check(buckets and math.isinf(buckets[-1][0]), f"{kind}: {hist_name} ends at +Inf")
    check(buckets and buckets[-1][1] == count, f"{kind}: {hist_name} +Inf bucket is {count}")
    check(value(h, hist_name + "_count") == count, f"{kind}: {hist_name}_count is {count}")
    total = value(h, hist_name + "_sum")
    check(total is not None and 0 < total < 60, f"{kind}: {hist_name}_sum is seconds: {total}")
    # Loopback round trips of a few bytes: most well under a second.
    under_second = [v for le, v in buckets if le == 1.0]
    check(under_second and under_second[0] >= count - 1, f"{kind}: durations are in seconds")


def main():
    with tempfile.TemporaryDirectory() as d:
        run = subprocess.run([sys.argv[1], d], timeout=60)
        if run.returncode != 0:
            print(f"stats_text_dump failed ({run.returncode})")
            return 1
        expected = {}
        with open(f"{d}/expected", encoding="utf-8") as f:
            for line in f:
                k, v = line.split()
                expected[k] = v if k == "endpoint" else int(v)
        endpoint = expected["endpoint"]
        req, req_text = families(f"{d}/request.prom")
        rep, rep_text = families(f"{d}/reply.prom")
    check_socket(req, req_text, "request", expected,
                 ["requests_sent", "replies_received", "requests_resent", "requests_timed_out",
                  "requests_given_back", "requests_abandoned"],
                 ("kro_request_duration_seconds", expected["request_durations"]), endpoint)
    check_socket(rep, rep_text, "reply", expected,
                 ["requests_received", "replies_sent", "requests_dropped"],
                 ("kro_request_handling_seconds", expected["handling_times"]), endpoint)
    check("kro_requests_received" not in req, "a request socket has no kro_requests_received")
    check("kro_requests_sent" not in rep, "a reply socket has no kro_requests_sent")
    for f in failures:
        print("FAILED:", f)
    print(f"prometheus_text_test: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

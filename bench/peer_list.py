#!/usr/bin/env python3
"""Writes the side-by-side inputs from one fixed seed: a list of listed
domains (one a line) and URLs, half of them at or below a listed domain
(the domain itself, www., m., a.b.; short and long paths), half below
domains that are not listed.

usage: peer_list.py DIR [DOMAINS] [URLS]"""
import os
import random
import sys

out = sys.argv[1]
n_domains = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
n_urls = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000
rng = random.Random(20240101)
tlds = ["com", "net", "org", "jp", "de", "info", "co.uk"]
letters = "abcdefghijklmnopqrstuvwxyz0123456789"


def label(lo, hi):
    return "".join(rng.choice(letters) for _ in range(rng.randint(lo, hi)))


listed = set()
while len(listed) < n_domains:
    listed.add(label(4, 14) + "." + rng.choice(tlds))
listed = sorted(listed)
# Unlisted names share the shape and the top-level domains; a few of them
# may fall below a listed one, which both sides then count as hits.
unlisted = [label(4, 14) + "." + rng.choice(tlds) for _ in range(n_domains // 4)]

paths_short = ["/", "/index.html", "/favicon.ico", "/a", ""]
words = ["news", "img", "static", "cdn", "api", "view", "item", "2024", "page"]


def path():
    if rng.random() < 0.5:
        return rng.choice(paths_short)
    p = "".join("/" + rng.choice(words) for _ in range(rng.randint(2, 8)))
    if rng.random() < 0.5:
        p += "?id=%d&q=%s" % (rng.randint(0, 99999), rng.choice(words))
    return p


with open(os.path.join(out, "domains"), "w") as f:
    for d in listed:
        f.write(d + "\n")
with open(os.path.join(out, "urls"), "w") as f:
    for i in range(n_urls):
        if i % 2 == 0:
            host = rng.choice(["", "www.", "m.", "a.b."]) + rng.choice(listed)
        else:
            host = rng.choice(["", "www.", "m."]) + rng.choice(unlisted)
        scheme = "https" if rng.random() < 0.3 else "http"
        f.write("%s://%s%s\n" % (scheme, host, path()))

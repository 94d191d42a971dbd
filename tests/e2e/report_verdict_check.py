"""The page's verdict, its interval adjusted for the best of N, the chance
share and the track record of following the page, recomputed from a run's
files by the rules corvane-report's README gives (a helper of the report's
e2e modules; splitmix64 written out from its definition), and the page's
layout measured in headless Chromium."""

import html
import json
import math
import os
import re
import subprocess
import tempfile
from fractions import Fraction

M64 = (1 << 64) - 1
CHOICE_SEED = 0x636f7276616e6532
TRACK_SEED = 0x636f7276616e6533


def draws(seed, n):
    """Endless indexes below n: the high 64 bits of each splitmix64 output
    times n."""
    state = seed
    while True:
        state = (state + 0x9E3779B97F4A7C15) & M64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        yield ((z ^ (z >> 31)) * n) >> 64


def byte_order(names):
    return sorted(names, key=lambda s: s.encode())


def hundredths(roi):
    return round(roi * 100)


def choice_adjusted(rows, cost_hundredths, rounds=1000, seed=CHOICE_SEED):
    """rows: the rows that can be judged, ranking order, each a dict symbol ->
    (net ROI, trades, ROI before costs in hundredths). Returns (mean, low,
    high, chance, reaches_zero)."""
    symbols = byte_order({s for r in rows for s, v in r.items() if v[1] > 0})
    means, exact = [], []
    for r in rows:
        trades = sum(v[1] for v in r.values())
        means.append(math.fsum(v[0] for v in r.values()) / trades)
        exact.append(Fraction(sum(v[2] for v in r.values()), trades))
    pick_net = exact[0] - cost_hundredths
    gen = draws(seed, len(symbols))
    largest, chance = [], 0
    for _ in range(rounds):
        drawn = [symbols[next(gen)] for _ in symbols]
        best, best_value, lucky = Fraction(0), 0.0, False
        for k, r in enumerate(rows):
            s, t, h = 0.0, 0, 0
            for sym in drawn:
                if sym in r and r[sym][1] > 0:
                    s += r[sym][0]
                    t += r[sym][1]
                    h += r[sym][2]
            if t == 0:
                continue
            gap = Fraction(h, t) - exact[k]
            if abs(gap) > best:
                best, best_value = abs(gap), abs(s / t - means[k])
            lucky = lucky or gap >= pick_net
        largest.append((best, best_value))
        chance += lucky
    largest.sort(key=lambda x: x[0])
    q_exact, q = largest[(rounds * 9 + 9) // 10 - 1]
    return means[0], means[0] - q, means[0] + q, chance / rounds, q_exact >= pick_net


def bootstrap_units(units, rounds=1000, seed=TRACK_SEED):
    """units: (net ROI summed, trades, hundredths before costs). The 51st and
    950th of the rounds' means in exact order: (low, high, low exact, high
    exact)."""
    gen = draws(seed, len(units))
    means = []
    for _ in range(rounds):
        s, t, h = 0.0, 0, 0
        for _ in units:
            u = units[next(gen)]
            s += u[0]
            t += u[1]
            h += u[2]
        means.append((Fraction(h, t), s / t))
    means.sort(key=lambda x: x[0])
    tail = rounds // 20
    lo, hi = means[tail], means[rounds - 1 - tail]
    return lo[1], hi[1], lo[0], hi[0]


MEASURE = r"""<script>
window.addEventListener('load', function () {
  var out = {width: window.innerWidth, docWidth: document.documentElement.scrollWidth,
             tables: [], labels: []};
  var v = document.getElementById('verdict');
  out.verdictBottom = v ? v.getBoundingClientRect().bottom : null;
  document.querySelectorAll('table').forEach(function (t) {
    var box = t.parentElement, scrolls = false;
    while (box && box !== document.body) {
      var o = getComputedStyle(box).overflowX;
      if (o === 'auto' || o === 'scroll') { scrolls = true; break; }
      box = box.parentElement;
    }
    var row = t.querySelector('tbody tr'), sticky = false;
    if (row) Array.prototype.forEach.call(row.children, function (c) {
      if (getComputedStyle(c).position === 'sticky') sticky = true;
    });
    out.tables.push({cls: t.className, section: (t.closest('section') || {}).id || '',
                     width: t.scrollWidth, box: box ? box.clientWidth : 0, scrolls: scrolls,
                     sticky: sticky});
  });
  document.querySelectorAll('svg text').forEach(function (t) {
    if (!t.getClientRects().length) return;
    var svg = t.ownerSVGElement, vb = svg.viewBox && svg.viewBox.baseVal;
    var scale = vb && vb.width ? svg.getBoundingClientRect().width / vb.width : 1;
    out.labels.push({svg: svg.getAttribute('class') || '', text: t.textContent,
                     size: parseFloat(getComputedStyle(t).fontSize) * scale});
  });
  parent.postMessage(JSON.stringify(out), '*');
});
</script>"""


def measure_layout(chromium, page_path, width, height):
    """The page's layout at width × height: the verdict's bottom edge, each
    table's width against its box and whether that box scrolls, each chart
    label's drawn size. The page is shown in a frame of exactly that size
    (a headless window may not be made that narrow), with a measuring script
    (and without the page's policy that forbids one)."""
    work = tempfile.mkdtemp(prefix="corvane-layout-")
    with open(page_path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r'<meta http-equiv="Content-Security-Policy"[^>]*>', "", text)
    with open(os.path.join(work, "page.html"), "w", encoding="utf-8") as f:
        f.write(text.replace("</body>", MEASURE + "</body>"))
    with open(os.path.join(work, "frame.html"), "w", encoding="utf-8") as f:
        f.write('<!DOCTYPE html><body style="margin:0"><iframe src="page.html" style="border:0" '
                'width="%d" height="%d"></iframe><script>addEventListener("message", function (e) {'
                'var p = document.createElement("pre"); p.id = "measured"; p.textContent = e.data;'
                'document.body.appendChild(p);});</script>' % (width, height))
    proc = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                           "--allow-file-access-from-files", "--virtual-time-budget=10000",
                           "--user-data-dir=" + os.path.join(work, "profile"),
                           "--window-size=%d,%d" % (max(width, 1400) + 40, height + 40),
                           "--dump-dom", "file://" + os.path.join(work, "frame.html")],
                          capture_output=True, timeout=120)
    m = re.search(r'<pre id="measured">(.*?)</pre>', proc.stdout.decode(), re.S)
    subprocess.run(["rm", "-rf", work])
    if not m:
        raise AssertionError("no measure of the page: %s" % proc.stderr.decode()[-2000:])
    return json.loads(html.unescape(m.group(1)))

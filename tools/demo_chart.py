#!/usr/bin/env python3
"""Draws what the service made of one instrument during the demo, as SVG.

The one-minute candles, their MA7 and MA30 and the 5m soft candles are read
back from the local store (through the service's sorted sets), the RSI 14
samples from the records the collector received: the picture shows what the
service stored and shipped, not what the demo published.

  tools/demo_chart.py --redis 127.0.0.1:PORT --collector run/demo/collector.log \\
      --inst BTC-USDT --out run/demo/BTC-USDT.svg

Prints one line with the number of items of each series. Python's standard
library only.
"""

import argparse
import datetime
import json
import math
import socket
import sys
from xml.sax.saxutils import escape


class Redis:
    """Just enough of the Redis protocol for ZRANGE and MGET."""

    def __init__(self, address):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        self.reader = self.sock.makefile("rb")

    def command(self, *args):
        parts = [b"*%d\r\n" % len(args)]
        for arg in args:
            data = arg.encode() if isinstance(arg, str) else arg
            parts.append(b"$%d\r\n%s\r\n" % (len(data), data))
        self.sock.sendall(b"".join(parts))
        return self._reply()

    def _reply(self):
        line = self.reader.readline()
        if not line:
            raise ConnectionError("the store closed the connection")
        kind, rest = line[:1], line[1:-2]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            size = int(rest)
            if size < 0:
                return None
            data = self.reader.read(size + 2)[:-2]
            return data.decode()
        if kind == b"*":
            size = int(rest)
            return None if size < 0 else [self._reply() for _ in range(size)]
        raise RuntimeError("unexpected reply %r" % line)

    def indexed(self, sorted_set):
        """The JSON records the sorted set lists, oldest first; expired ones are skipped."""
        keys = self.command("ZRANGE", sorted_set, "0", "-1")
        if not keys:
            return []
        values = self.command("MGET", *keys)
        return [json.loads(v) for v in values if v is not None]


def candles(records):
    """(start ms, open, high, low, close) from each record's Data array."""
    out = []
    for record in records:
        data = record.get("Data") or []
        try:
            out.append((int(data[0]),) + tuple(float(x) for x in data[1:5]))
        except (IndexError, TypeError, ValueError):
            continue  # a record the service could not have made; nothing to draw
    return sorted(out)


def averages(records):
    return sorted((int(r["ts"]), float(r["avgVal"])) for r in records if "avgVal" in r)


def collector_rsi(path, inst, count):
    """The newest RSI sample per candle start that the collector received."""
    newest = {}
    with open(path, encoding="utf-8") as log:
        for line in log:
            tag, _, body = line.partition(" ")
            if tag != "/gorvane.log.rsi.1m":
                continue
            try:
                record = json.loads(body)
            except ValueError:
                continue
            # A request may carry one record or an array of them.
            for r in record if isinstance(record, list) else [record]:
                if r.get("instID") == inst and r.get("count") == count:
                    newest[int(r["ts"])] = float(r["rsiVol"])
    return sorted(newest.items())


def nice_ticks(low, high, wanted=6):
    span = high - low
    if span <= 0:
        return [low]
    raw = span / wanted
    magnitude = 10 ** math.floor(math.log10(raw))
    step = next(m * magnitude for m in (1, 2, 2.5, 5, 10) if m * magnitude >= raw)
    first = math.ceil(low / step) * step
    return [first + i * step for i in range(int((high - first) / step) + 1)]


def fmt_price(value):
    return ("%.2f" % value).rstrip("0").rstrip(".")


def draw(inst, one_minute, ma7, ma30, soft5m, rsi14):
    width, height = 1100, 720
    left, right = 80, 190
    price_top, price_bottom = 60, 470
    rsi_top, rsi_bottom = 530, 670
    minute = 60_000

    if not one_minute:
        raise SystemExit("no one-minute candles of %s in the store" % inst)
    t0 = one_minute[0][0]
    t1 = one_minute[-1][0] + minute
    lows = [c[3] for c in one_minute + soft5m] + [v for _, v in ma7 + ma30]
    highs = [c[2] for c in one_minute + soft5m] + [v for _, v in ma7 + ma30]
    pad = (max(highs) - min(lows)) * 0.05 or 1.0
    p_low, p_high = min(lows) - pad, max(highs) + pad

    def x(ts):
        return left + (ts - t0) / (t1 - t0) * (width - left - right)

    def y(price):
        return price_bottom - (price - p_low) / (p_high - p_low) * (price_bottom - price_top)

    def y_rsi(value):
        return rsi_bottom - value / 100 * (rsi_bottom - rsi_top)

    slot = x(t0 + minute) - x(t0)
    out = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
        'viewBox="0 0 %d %d" font-family="sans-serif" font-size="12">' % (width, height, width, height),
        '<rect width="100%" height="100%" fill="white"/>',
        '<text x="%d" y="28" font-size="17" font-weight="bold">%s: what the service stored '
        "and shipped during the demo</text>" % (left, escape(inst)),
        '<text x="%d" y="47" fill="#555">1m candles, MA7, MA30 and 5m soft candles read back '
        "from the local store; RSI 14 from the records the collector received</text>" % left,
    ]

    # Axes and grid.
    for tick in nice_ticks(p_low, p_high):
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#eee"/>'
                   % (left, width - right, y(tick), y(tick)))
        out.append('<text x="%d" y="%.1f" text-anchor="end" fill="#444">%s</text>'
                   % (left - 6, y(tick) + 4, fmt_price(tick)))
    for level, colour, dash in ((30, "#bbb", "4 3"), (50, "#ddd", "1 3"), (70, "#bbb", "4 3")):
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="%s" stroke-dasharray="%s"/>'
                   % (left, width - right, y_rsi(level), y_rsi(level), colour, dash))
    for level in (0, 30, 70, 100):
        out.append('<text x="%d" y="%.1f" text-anchor="end" fill="#444">%d</text>'
                   % (left - 6, y_rsi(level) + 4, level))
    out.append('<text x="%d" y="%d" fill="#444">RSI 14</text>' % (left, rsi_top - 8))
    for top, bottom in ((price_top, price_bottom), (rsi_top, rsi_bottom)):
        out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#999"/>'
                   % (left, top, width - left - right, bottom - top))
    ts = t0 - t0 % (5 * minute)
    while ts <= t1:
        if ts >= t0:
            label = datetime.datetime.fromtimestamp(ts / 1000, datetime.timezone.utc)
            for top, bottom in ((price_top, price_bottom), (rsi_top, rsi_bottom)):
                out.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="#eee"/>'
                           % (x(ts), x(ts), top, bottom))
            out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#444">%s</text>'
                       % (x(ts), rsi_bottom + 18, label.strftime("%H:%M")))
        ts += 5 * minute
    out.append('<text x="%d" y="%d" text-anchor="end" fill="#444">UTC</text>'
               % (width - right, rsi_bottom + 36))

    # 5m soft candles, wide and pale behind the minutes they are made of.
    for start, o, h, l, c in soft5m:
        x0, x1 = x(start) + 1, x(start + 5 * minute) - 1
        mid = (x0 + x1) / 2
        colour = "#2a9d8f" if c >= o else "#e76f51"
        out.append('<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="%s" '
                   'stroke-opacity="0.45" stroke-width="3"/>' % (mid, mid, y(h), y(l), colour))
        top, bottom = y(max(o, c)), y(min(o, c))
        out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s" '
                   'fill-opacity="0.18" stroke="%s" stroke-opacity="0.6" stroke-dasharray="5 3"/>'
                   % (x0, top, x1 - x0, max(bottom - top, 1), colour, colour))

    # 1m candles.
    for start, o, h, l, c in one_minute:
        mid = x(start) + slot / 2
        colour = "#1b7f3b" if c >= o else "#c0392b"
        out.append('<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="%s"/>'
                   % (mid, mid, y(h), y(l), colour))
        top, bottom = y(max(o, c)), y(min(o, c))
        out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s"/>'
                   % (mid - slot * 0.3, top, slot * 0.6, max(bottom - top, 1), colour))

    def polyline(points, fy, colour, radius):
        coords = [(x(ts) + slot / 2, fy(v)) for ts, v in points]
        if len(coords) > 1:
            out.append('<polyline fill="none" stroke="%s" stroke-width="2" points="%s"/>'
                       % (colour, " ".join("%.1f,%.1f" % p for p in coords)))
        for cx, cy in coords:
            out.append('<circle cx="%.1f" cy="%.1f" r="%g" fill="%s"/>' % (cx, cy, radius, colour))

    polyline(ma7, y, "#f4a100", 2.5)
    polyline(ma30, y, "#7b2cbf", 4.5)
    polyline(rsi14, y_rsi, "#1d4ed8", 3.5)

    # Legend, with what each series holds: the averages and RSI need history
    # (7, 30 and 28 stored minutes), so the later ones of a half hour only.
    legend = [
        ("rect", "#1b7f3b", "1m candles", len(one_minute)),
        ("rect-soft", "#2a9d8f", "5m soft candles", len(soft5m)),
        ("line", "#f4a100", "MA7", len(ma7)),
        ("line", "#7b2cbf", "MA30", len(ma30)),
        ("line", "#1d4ed8", "RSI 14", len(rsi14)),
    ]
    lx, ly = width - right + 18, price_top + 10
    for shape, colour, name, count in legend:
        if shape == "rect":
            out.append('<rect x="%d" y="%d" width="10" height="14" fill="%s"/>' % (lx, ly - 11, colour))
        elif shape == "rect-soft":
            out.append('<rect x="%d" y="%d" width="14" height="14" fill="%s" fill-opacity="0.18" '
                       'stroke="%s" stroke-dasharray="5 3"/>' % (lx, ly - 11, colour, colour))
        else:
            out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="%s" stroke-width="2"/>'
                       % (lx, lx + 14, ly - 4, ly - 4, colour))
            out.append('<circle cx="%d" cy="%d" r="3" fill="%s"/>' % (lx + 7, ly - 4, colour))
        out.append('<text x="%d" y="%d">%s</text>' % (lx + 22, ly, name))
        out.append('<text x="%d" y="%d" fill="#666">%d</text>' % (lx + 22, ly + 15, count))
        ly += 40
    out.append('<text x="%d" y="%d" fill="#666" font-size="11">MA7, MA30, RSI 14 need</text>'
               % (lx, ly))
    out.append('<text x="%d" y="%d" fill="#666" font-size="11">7, 30, 28 stored minutes</text>'
               % (lx, ly + 14))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--redis", required=True, help="local store as host:port")
    parser.add_argument("--collector", required=True, help="the stand-in collector's log")
    parser.add_argument("--inst", default="BTC-USDT")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    store = Redis(args.redis)
    one_minute = candles(store.indexed("candle1m|%s|sortedSet" % args.inst))
    soft5m = candles(store.indexed("candle5m|%s|sortedSet" % args.inst))
    ma7 = averages(store.indexed("ma7|candle1m|%s|sortedSet" % args.inst))
    ma30 = averages(store.indexed("ma30|candle1m|%s|sortedSet" % args.inst))
    rsi14 = collector_rsi(args.collector, args.inst, 14)

    with open(args.out, "w", encoding="utf-8") as svg:
        svg.write(draw(args.inst, one_minute, ma7, ma30, soft5m, rsi14))
    print("%s: %d 1m candles, %d MA7, %d MA30, %d 5m soft candles, %d RSI 14 samples"
          % (args.out, len(one_minute), len(ma7), len(ma30), len(soft5m), len(rsi14)))


if __name__ == "__main__":
    sys.exit(main())

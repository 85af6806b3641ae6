  // ---- plots (SVG) -----------------------------------------------------

  const svgNs = "http://www.w3.org/2000/svg";
  function svg(tag, attributes, text) {
    const node = document.createElementNS(svgNs, tag);
    for (const name in attributes) node.setAttribute(name, String(attributes[name]));
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  // Round values from low to high, about `count` of them, at least `minStep` apart.
  function ticks(low, high, count, minStep) {
    if (high === low) return [low];
    const raw = Math.max((high - low) / count, minStep || 0);
    const magnitude = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 5, 10].map(function (f) { return f * magnitude; }).find(function (s) { return s >= raw; });
    const out = [];
    for (let v = Math.ceil(low / step) * step; v <= high + step * 1e-9; v += step) out.push(Number(v.toPrecision(12)));
    return out;
  }

  // About `count` times from low to high, on round steps of a clock (1 s to 1 d).
  function timeTicks(low, high, count) {
    const steps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 21600, 43200, 86400];
    const step = steps.find(function (s) { return s >= (high - low) / count; }) || 86400 * Math.ceil((high - low) / count / 86400);
    const out = [];
    for (let t = Math.ceil(low / step) * step; t <= high; t += step) out.push(t);
    return out;
  }

  // One series as an SVG plot: `one` is {name, points: [{t, v, failed, label}]} (t in epoch
  // seconds); `labels` {value, time} name the axes. A failed point is drawn as a cross in the
  // failed colour, with "failed" in its title.
  function failedMark(cx, cy) {
    const r = 4;
    return svg("path", { class: "point failed", d: "M" + (cx - r) + "," + (cy - r) + "L" + (cx + r) + "," + (cy + r) +
      "M" + (cx - r) + "," + (cy + r) + "L" + (cx + r) + "," + (cy - r) });
  }

  function plot(one, labels) {
    const width = 560, height = 260, left = 56, right = 40, top = 28, bottom = 44;
    const root = svg("svg", { class: "plot", viewBox: "0 0 " + width + " " + height, role: "img" });
    root.dataset.name = one.name;
    root.append(svg("title", {}, one.name + " over time"));
    const times = one.points.map(function (p) { return p.t; });
    const values = one.points.map(function (p) { return p.v; });
    let t0 = Math.min(...times), t1 = Math.max(...times);
    let v0 = Math.min(0, ...values), v1 = Math.max(...values);
    if (t1 === t0) { t0 -= 1; t1 += 1; }
    if (v1 === v0) v1 = v0 + 1;
    const x = function (t) { return left + (t - t0) / (t1 - t0) * (width - left - right); };
    const y = function (v) { return height - bottom - (v - v0) / (v1 - v0) * (height - top - bottom); };

    for (const v of ticks(v0, v1, 5)) {
      root.append(svg("line", { class: "grid-line", x1: left, x2: width - right, y1: y(v), y2: y(v) }));
      root.append(svg("text", { x: left - 6, y: y(v) + 4, "text-anchor": "end" }, v));
    }
    for (const t of timeTicks(t0, t1, 5)) {
      root.append(svg("line", { class: "axis", x1: x(t), x2: x(t), y1: height - bottom, y2: height - bottom + 4 }));
      root.append(svg("text", { x: x(t), y: height - bottom + 16, "text-anchor": "middle" },
        t1 - t0 > 86400 ? new Date(t * 1000).toLocaleDateString() : new Date(t * 1000).toLocaleTimeString()));
    }
    root.append(svg("line", { class: "axis", x1: left, x2: left, y1: top, y2: height - bottom }));
    root.append(svg("line", { class: "axis", x1: left, x2: width - right, y1: height - bottom, y2: height - bottom }));
    root.append(svg("text", { class: "title", x: left, y: 18 }, one.name));
    root.append(svg("text", { class: "unit", x: width - right, y: 18, "text-anchor": "end" },
      labels.value));
    root.append(svg("text", { class: "unit", x: (left + width - right) / 2, y: height - 8, "text-anchor": "middle" },
      "time (local)"));

    root.append(svg("polyline", { class: "series",
      points: one.points.map(function (p) { return x(p.t) + "," + y(p.v); }).join(" ") }));
    for (const p of one.points) {
      const title = svg("title", {}, (p.label ? p.label + ", " : "") +
        new Date(p.t * 1000).toLocaleString() + ": " + p.v + (p.failed ? " (failed)" : ""));
      const mark = p.failed ? failedMark(x(p.t), y(p.v)) : svg("circle", { class: "point", cx: x(p.t), cy: y(p.v), r: 3 });
      mark.append(title);
      root.append(mark);
    }
    return root;
  }


// The status pages of tolv-servlet: Jobs, one job, producers. Every text that
// comes from the servlet is put into the page as text (textContent), never as
// markup. The data is fetched again every few seconds and swapped in whole.
"use strict";

(function () {
  const params = new URLSearchParams(window.location.search);
  // Seconds between refreshes: 5, or ?refresh=SECONDS (at least 0.2).
  const refreshSeconds = Math.max(0.2, Number(params.get("refresh")) || 5);
  const pageSize = 50;
  const plotLimit = 1000;

  // ---- small helpers ----------------------------------------------------

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function byId(id) {
    return document.getElementById(id);
  }

  function seconds(text) {
    if (typeof text !== "string" || !/^-?\d+$/.test(text)) return null;
    return Number(text);
  }

  function localTime(epochSeconds) {
    return new Date(epochSeconds * 1000).toLocaleString();
  }

  function span(totalSeconds) {
    const s = Math.max(0, Math.floor(totalSeconds));
    const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
    if (d > 0) return d + " d " + h + " h";
    if (h > 0) return h + " h " + m + " min";
    if (m > 0) return m + " min " + (s % 60) + " s";
    return s + " s";
  }

  function ago(epochSeconds) {
    const delta = Date.now() / 1000 - epochSeconds;
    if (delta < 0) return "in the future";
    if (delta < 60) return Math.floor(delta) + " s ago";
    if (delta < 3600) return Math.floor(delta / 60) + " min ago";
    if (delta < 86400) return Math.floor(delta / 3600) + " h ago";
    return Math.floor(delta / 86400) + " d ago";
  }

  function shown(value) {
    return value === null || value === undefined ? "" : value;
  }

  // The badge of a job: its state in words, coloured; a finished job shows its outcome.
  function badge(job) {
    let word = job.state, kind = job.state;
    if (job.state === "finished") {
      kind = job.outcome || "finished";
      word = job.outcome ? "finished: " + job.outcome : "finished";
    }
    const node = element("span", "badge " + kind, word);
    node.dataset.state = job.state;
    return node;
  }

  function jobPath(job) {
    return "/jobs/" + [job.databaseHost, job.databaseName, job.jobId].map(encodeURIComponent).join("/");
  }

  // Elements whose text counts up every second: data-since (epoch seconds) and data-until.
  function durationCell(job) {
    const cell = element("td", "num duration");
    const start = seconds(job.startTime);
    const end = seconds(job.endTime);
    if (start === null) return cell;
    if (job.state === "running") {
      cell.dataset.since = String(start);
      cell.textContent = span(Date.now() / 1000 - start);
    } else if (end !== null) {
      cell.textContent = span(end - start);
    }
    return cell;
  }

  function startedCell(job) {
    const cell = element("td", "num started");
    const start = seconds(job.startTime);
    if (start === null) {
      cell.textContent = shown(job.startTime);
      return cell;
    }
    cell.append(element("span", "", localTime(start)));
    const relative = element("span", "ago", ago(start));
    relative.dataset.ago = String(start);
    cell.append(relative);
    return cell;
  }

  function tick() {
    for (const node of document.querySelectorAll("[data-since]"))
      node.textContent = span(Date.now() / 1000 - Number(node.dataset.since));
    for (const node of document.querySelectorAll("[data-ago]"))
      node.textContent = ago(Number(node.dataset.ago));
  }

  // ---- fetching -----------------------------------------------------------

  let failingSince = null;

  function reachable(ok, reason) {
    const status = byId("status");
    if (ok) {
      failingSince = null;
      status.hidden = true;
      status.textContent = "";
      return;
    }
    if (failingSince === null) failingSince = new Date();
    status.textContent = "Cannot reach the servlet since " + failingSince.toLocaleTimeString() +
      " (" + reason + "); retrying every " + refreshSeconds + " s. The data shown may be old.";
    status.hidden = false;
  }

  async function getJson(url) {
    let response;
    try {
      response = await fetch(url, { cache: "no-store", headers: { Accept: "application/json" } });
    } catch (e) {
      reachable(false, "no answer");
      throw e;
    }
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      body = null;
    }
    if (response.status >= 500 || body === null) {
      reachable(false, "HTTP " + response.status);
      throw new Error("HTTP " + response.status);
    }
    reachable(true);
    return { status: response.status, body: body };
  }

  // Calls `load` now and then every refreshSeconds, one call at a time.
  function every(load) {
    let timer = null;
    async function run() {
      clearTimeout(timer);
      try {
        await load();
      } catch (e) {
        // shown by reachable(); the next round tries again
      }
      timer = setTimeout(run, refreshSeconds * 1000);
    }
    run();
    return run;
  }

  // Older/Newer buttons over cursor pages: `cursors` holds the "before" of each page seen.
  function pager(onChange) {
    const state = { cursors: [""], next: null };
    const newer = byId("newer"), older = byId("older");
    newer.addEventListener("click", function () {
      if (state.cursors.length > 1) state.cursors.pop();
      onChange();
    });
    older.addEventListener("click", function () {
      if (state.next) state.cursors.push(state.next);
      onChange();
    });
    return {
      before: function () { return state.cursors[state.cursors.length - 1]; },
      reset: function () { state.cursors = [""]; },
      update: function (next) {
        state.next = next;
        newer.disabled = state.cursors.length <= 1;
        older.disabled = !next;
      },
    };
  }

  // ---- the Jobs page ------------------------------------------------------

  function jobRow(job) {
    const row = element("tr");
    row.dataset.key = JSON.stringify([job.databaseHost, job.databaseName, job.jobId]);
    const state = element("td", "state");
    state.append(badge(job));
    const id = element("td", "job");
    const link = element("a", "", job.jobId);
    link.href = jobPath(job);
    id.append(link);
    const message = element("td", "message");
    if (job.lastMessage) {
      message.append(element("span", "message-name", shown(job.lastMessage.name) + ": "));
      message.append(element("span", "message-value", shown(job.lastMessage.value)));
    }
    row.append(state, id, element("td", "name", shown(job.databaseName)),
      element("td", "host", shown(job.hostName)), element("td", "user", shown(job.execUser)),
      element("td", "path", shown(job.execPath)), startedCell(job), durationCell(job), message,
      element("td", "num retcode", shown(job.retCode)));
    return row;
  }

  function jobsPage() {
    const q = byId("q"), state = byId("state");
    const body = document.querySelector("#jobs tbody");
    let typing = null;
    const pages = pager(function () { refresh(); });
    const refresh = every(async function () {
      const query = new URLSearchParams({ limit: String(pageSize) });
      if (q.value) query.set("q", q.value);
      if (state.value) query.set("state", state.value);
      if (pages.before()) query.set("before", pages.before());
      const answer = await getJson("/api/v1/jobs?" + query.toString());
      if (answer.status !== 200) {
        body.replaceChildren();
        byId("empty").textContent = answer.body.error || "The servlet refused the filter.";
        byId("empty").hidden = false;
        return;
      }
      body.replaceChildren(...answer.body.jobs.map(jobRow));
      byId("empty").textContent = "No jobs.";
      byId("empty").hidden = answer.body.jobs.length > 0;
      pages.update(answer.body.next);
    });
    function filterChanged() {
      clearTimeout(typing);
      typing = setTimeout(function () { pages.reset(); refresh(); }, 250);
    }
    q.addEventListener("input", filterChanged);
    state.addEventListener("change", filterChanged);
    byId("filter").addEventListener("submit", function (event) { event.preventDefault(); filterChanged(); });
  }

  // ---- one job's page -----------------------------------------------------

  function jobKeyFromPath() {
    const parts = window.location.pathname.split("/").slice(2);
    return parts.map(decodeURIComponent);
  }

  function showFields(job) {
    const fields = byId("fields");
    const entries = [
      ["Database host", job.databaseHost], ["Name", job.databaseName], ["Job id", job.jobId],
      ["Host", job.hostName], ["Exec path", job.execPath], ["User", job.execUser],
      ["Started", job.startTime], ["Ended", job.endTime], ["tStat", job.tStat],
      ["retCode", job.retCode], ["Updated", job.updateTime],
    ];
    const nodes = [];
    for (const [label, value] of entries) {
      nodes.push(element("dt", "", label));
      const t = seconds(value);
      const text = t !== null && /Started|Ended|Updated/.test(label)
        ? localTime(t) + " (" + ago(t) + ")" : shown(value);
      nodes.push(element("dd", "", text));
    }
    nodes.push(element("dt", "", "Duration"));
    const duration = durationCell(job);
    const dd = element("dd", "num duration", duration.textContent);
    if (duration.dataset.since) dd.dataset.since = duration.dataset.since;
    nodes.push(dd);
    fields.replaceChildren(...nodes);
    byId("badge").replaceChildren(badge(job));
  }

  // ---- the run's output, gaps and resource use ---------------------------

  const streamTitles = { stdout: "Standard output", stderr: "Standard error", output: "Output" };

  // One monospace block per stream, its lines oldest first, as the command wrote them.
  function streamBlock(stream) {
    const lines = stream.lines || [];
    const section = element("section", "stream " + stream.stream);
    section.dataset.stream = stream.stream;
    const title = element("h3", "", streamTitles[stream.stream] || stream.stream);
    const first = lines.length > 0 ? lines[0].number : null;
    const last = lines.length > 0 ? lines[lines.length - 1].number : null;
    if (first !== null) {
      const kept = first === "1" ? lines.length + " lines" : "last " + lines.length + " lines (" + first + " to " + last + ")";
      title.append(element("span", "lines-kept", kept));
    }
    const block = element("pre", "", lines.map(function (line) { return shown(line.text); }).join("\n"));
    section.append(title, block);
    return section;
  }

  const usageLabels = [["maxrss", "Peak memory", " KiB"], ["cpuUser", "CPU time (user)", " s"],
    ["cpuSystem", "CPU time (system)", " s"], ["wall", "Wall time", " s"]];

  function showUsage(usage) {
    const nodes = [];
    for (const [name, label, unit] of usageLabels) {
      if (!usage || usage[name] === null || usage[name] === undefined) continue;
      nodes.push(element("dt", "", label));
      const dd = element("dd", "num", usage[name] + unit);
      dd.dataset.usage = name;
      nodes.push(dd);
    }
    byId("usage").replaceChildren(...nodes);
    byId("usage-section").hidden = nodes.length === 0;
  }

  const gapWords = {
    gap: function (v) { return "the servlet heard nothing from the run for " + span(Number(v) || 0); },
    suspended: function (v) { return "tolv-run was suspended for " + span(Number(v) || 0); },
    dropped: function (v) { return v + " rows made during a gap could not be kept"; },
  };

  function showGaps(gaps) {
    const items = (gaps || []).map(function (gap) {
      const t = seconds(gap.updateTime);
      const words = (gapWords[gap.kind] || function (v) { return gap.kind + ": " + v; })(shown(gap.value));
      const item = element("li", "gap", (t === null ? "" : localTime(t) + ": ") + words);
      item.dataset.kind = shown(gap.kind);
      return item;
    });
    byId("gaps").replaceChildren(...items);
    byId("gaps-section").hidden = items.length === 0;
  }

  function showRun(run) {
    const output = (run && run.output) || [];
    byId("output").replaceChildren(...output.map(streamBlock));
    byId("nooutput").hidden = output.length > 0;
    showUsage(run && run.usage);
    showGaps(run && run.gaps);
  }

  function messageRow(message) {
    const row = element("tr");
    const t = seconds(message.updateTime);
    row.append(element("td", "num", t === null ? shown(message.updateTime) : localTime(t)),
      element("td", "kind", shown(message.kind)), element("td", "name", shown(message.name)),
      element("td", "value", shown(message.value)));
    return row;
  }

  const svgNs = "http://www.w3.org/2000/svg";
  function svg(tag, attributes, text) {
    const node = document.createElementNS(svgNs, tag);
    for (const name in attributes) node.setAttribute(name, String(attributes[name]));
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  const units = { heartbeat: "s elapsed", counter: "count" };
  const numeric = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;

  // The messages grouped by name, for the names all of whose values are numbers.
  function series(messages) {
    const byName = new Map();
    for (const m of messages) {
      if (m.name === null) continue;
      // tolv-run's notes of the run are shown on their own; only its heartbeat is a series.
      if (m.kind === "run" && m.name !== "heartbeat") continue;
      if (!byName.has(m.name)) byName.set(m.name, []);
      byName.get(m.name).push(m);
    }
    const out = [];
    for (const [name, rows] of byName) {
      if (!rows.every(function (m) { return typeof m.value === "string" && numeric.test(m.value.trim()); })) continue;
      const points = rows.map(function (m) { return { t: seconds(m.updateTime), v: Number(m.value) }; })
        .filter(function (p) { return p.t !== null && Number.isFinite(p.v); })
        .sort(function (a, b) { return a.t - b.t; });
      if (points.length > 0) out.push({ name: name, points: points });
    }
    out.sort(function (a, b) { return a.name < b.name ? -1 : a.name > b.name ? 1 : 0; });
    return out;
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

  function plot(one) {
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
        new Date(t * 1000).toLocaleTimeString()));
    }
    root.append(svg("line", { class: "axis", x1: left, x2: left, y1: top, y2: height - bottom }));
    root.append(svg("line", { class: "axis", x1: left, x2: width - right, y1: height - bottom, y2: height - bottom }));
    root.append(svg("text", { class: "title", x: left, y: 18 }, one.name));
    root.append(svg("text", { class: "unit", x: width - right, y: 18, "text-anchor": "end" },
      "value (" + (units[one.name] || "number") + ")"));
    root.append(svg("text", { class: "unit", x: (left + width - right) / 2, y: height - 8, "text-anchor": "middle" },
      "time (local)"));

    root.append(svg("polyline", { class: "series",
      points: one.points.map(function (p) { return x(p.t) + "," + y(p.v); }).join(" ") }));
    for (const p of one.points) {
      const dot = svg("circle", { class: "point", cx: x(p.t), cy: y(p.v), r: 3 });
      dot.append(svg("title", {}, new Date(p.t * 1000).toLocaleTimeString() + ": " + p.v));
      root.append(dot);
    }
    return root;
  }

  function jobPage() {
    const key = jobKeyFromPath();
    const base = "/api/v1/jobs/" + key.map(encodeURIComponent).join("/");
    byId("title").textContent = key[2] === undefined ? "" : key[2];
    document.title = "Job " + (key[2] || "") + " · tolv-servlet";
    const body = document.querySelector("#messages tbody");
    const pages = pager(function () { refresh(); });
    const refresh = every(async function () {
      const job = await getJson(base);
      if (job.status !== 200) {
        byId("missing").hidden = false;
        return;
      }
      byId("missing").hidden = true;
      showFields(job.body);
      showRun(job.body.run);
      const query = new URLSearchParams({ limit: String(pageSize) });
      if (pages.before()) query.set("before", pages.before());
      const page = await getJson(base + "/messages?" + query.toString());
      if (page.status === 200) {
        body.replaceChildren(...page.body.messages.map(messageRow));
        pages.update(page.body.next);
      }
      const all = await getJson(base + "/messages?limit=" + plotLimit);
      if (all.status === 200) {
        const plots = series(all.body.messages).map(plot);
        byId("plots").replaceChildren(...plots);
        byId("noplot").hidden = plots.length > 0;
      }
    });
  }

  // ---- the producers' page ------------------------------------------------

  function producerRow(p) {
    const row = element("tr");
    row.append(element("td", "num", p.id), element("td", "", p.tableName),
      element("td", "", p.predicate), element("td", "num", span(p.terminationInterval / 1000)),
      element("td", "num", span(p.timeLeft / 1000)), element("td", "num", p.bufferSize),
      element("td", "num", p.rowsKept));
    return row;
  }

  function producersPage() {
    const body = document.querySelector("#producers tbody");
    const pages = pager(function () { refresh(); });
    const refresh = every(async function () {
      const query = new URLSearchParams({ limit: String(pageSize) });
      if (pages.before()) query.set("before", pages.before());
      const answer = await getJson("/api/v1/producers?" + query.toString());
      if (answer.status !== 200) return;
      body.replaceChildren(...answer.body.producers.map(producerRow));
      byId("empty").hidden = answer.body.producers.length > 0;
      pages.update(answer.body.next);
    });
  }

  const pagesByName = { jobs: jobsPage, job: jobPage, producers: producersPage };
  const start = pagesByName[document.body.dataset.page];
  if (start) start();
  setInterval(tick, 1000);
})();

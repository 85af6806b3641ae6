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
    nodes.push(element("dt", "", "Job name"));
    const name = element("dd");
    name.append(link(shown(job.databaseHost) + "/" + shown(job.databaseName), namePath(job.databaseHost, job.databaseName)));
    nodes.push(name);
    if (job.laterRun) {
      nodes.push(element("dt", "", "Requeued as"));
      const later = element("dd", "later-run");
      later.append(link(job.laterRun, jobPath({ databaseHost: job.databaseHost, databaseName: job.databaseName, jobId: job.laterRun })));
      nodes.push(later);
    }
    fields.replaceChildren(...nodes);
    byId("badge").replaceChildren(badge(job));
  }

  // ---- steps and tasks ------------------------------------------------------

  function exitText(job) {
    if (job.tStat === "killed") return "signal " + shown(job.retCode);
    return shown(job.retCode);
  }

  function stepRow(job, step) {
    const row = element("tr");
    const full = { databaseHost: job.databaseHost, databaseName: job.databaseName, jobId: step.jobId };
    const state = cardCell("state", "State");
    state.append(badge(step));
    const id = cardCell("job", "Step");
    id.append(link(step.jobId, jobPath(full)));
    row.append(state, id, startedCell(step), durationCell(step),
      cardCell("num exit", "Exit status", exitText(step)));
    return row;
  }

  function showSteps(job) {
    const steps = job.steps || [];
    document.querySelector("#steps tbody").replaceChildren(...steps.map(function (step) { return stepRow(job, step); }));
    byId("steps-section").hidden = steps.length === 0;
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
    row.append(cardCell("num", "Time", t === null ? shown(message.updateTime) : localTime(t)),
      cardCell("kind", "Kind", shown(message.kind)), cardCell("name", "Name", shown(message.name)),
      cardCell("value", "Value", shown(message.value)));
    return row;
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

  // ---- the batch system's time limit ----------------------------------------

  // The newest "expectedEnd" a batch system's row gave (seconds since the epoch), or null.
  function expectedEnd(messages) {
    for (const m of messages) {
      if (m.name === "expectedEnd" && /^(slurm|pbs|lsf|sge)$/.test(m.kind)) return seconds(m.value);
    }
    return null;
  }

  // "ends in 12 min" while the job runs, marked near its limit in the last tenth of it (and in
  // its last five minutes); the time the limit fell on once it has ended.
  function showLimit(job, messages) {
    const fields = byId("fields");
    const old = byId("limit");
    if (old) {
      old.previousSibling.remove();
      old.remove();
    }
    const end = expectedEnd(messages);
    if (end === null) return;
    const dd = element("dd", "limit");
    dd.id = "limit";
    const start = seconds(job.startTime);
    if (job.state === "running") {
      const left = end - Date.now() / 1000;
      dd.textContent = left > 0 ? "ends in " + span(left) : "past its time limit by " + span(-left);
      const length = start !== null ? end - start : 0;
      if (left <= Math.max(300, length / 10)) dd.classList.add("near-limit");
    } else {
      dd.textContent = "limit at " + localTime(end);
    }
    fields.append(element("dt", "", "Time limit"), dd);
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
      showSteps(job.body);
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
        showLimit(job.body, all.body.messages);
        const plots = series(all.body.messages).map(function (one) {
          return plot(one, { value: "value (" + (units[one.name] || "number") + ")" });
        });
        byId("plots").replaceChildren(...plots);
        byId("noplot").hidden = plots.length > 0;
      }
    });
  }


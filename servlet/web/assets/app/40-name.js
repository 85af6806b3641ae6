  // ---- one job name's page: its check, its runs and their durations -----------

  const durationRuns = 200;

  function nameFromPath() {
    return window.location.pathname.split("/").slice(2).map(decodeURIComponent);
  }

  function showCheck(check) {
    const entries = [
      ["State", check.state], ["Reason", check.reason], ["Schedule", check.schedule],
      ["Time zone", check.timezone], ["Next expected", isoWhen(check.nextExpected)],
      ["Last success", isoWhen(check.lastSuccess)], ["Last duration", spanOrEmpty(check.lastDuration)],
      ["Median duration (last 30)", spanOrEmpty(check.medianDuration)],
      ["Success rate (last 30)", percent(check.successRate)],
      ["Channels", (check.channels || []).join(", ")],
    ];
    const nodes = [];
    for (const [label, value] of entries) {
      nodes.push(element("dt", "", label));
      nodes.push(element("dd", "", shown(value)));
    }
    byId("check").replaceChildren(...nodes);
    byId("badge").replaceChildren(checkBadge(check.state));
  }

  // A run as the job views' badge shows it: a run object has the fields the badge reads.
  function runState(run) {
    const cell = cardCell("state", "State");
    cell.append(badge(run));
    if (run.state === "lost" && run.lastHeard !== null && run.lastHeard !== undefined) {
      const heard = element("span", "ago heard", "last heard " + ago(run.lastHeard));
      heard.title = localTime(run.lastHeard);
      cell.append(heard);
    }
    return cell;
  }

  function runRow(host, name, run) {
    const row = element("tr");
    const id = cardCell("job", "Job");
    id.append(link(run.jobId, jobPath({ databaseHost: host, databaseName: name, jobId: run.jobId })));
    const exit = run.tStat === "killed" ? "signal " + shown(run.exitStatus) : shown(run.exitStatus);
    row.append(runState(run), cardCell("outcome", "Outcome", shown(run.outcome)), id,
      startedCell(run), element("td", "num duration", run.duration === null ? "" : span(run.duration)),
      element("td", "num exit", exit));
    return row;
  }

  // The durations of the finished runs over their starts, failed ones marked.
  function durationPlot(runs) {
    const points = [];
    for (const run of runs) {
      const t = seconds(run.startTime);
      if (t === null || run.duration === null) continue;
      points.push({ t: t, v: run.duration, failed: run.outcome === "failed", label: "run " + run.jobId });
    }
    if (points.length === 0) return null;
    points.sort(function (a, b) { return a.t - b.t; });
    return plot({ name: "duration", points: points }, { value: "duration (s)" });
  }

  function namePage() {
    const [host, name] = nameFromPath();
    const base = [host, name].map(encodeURIComponent).join("/");
    byId("title").textContent = shown(host) + "/" + shown(name);
    document.title = "Name " + shown(name) + " · tolv-servlet";
    const body = document.querySelector("#runs tbody");
    const pages = pager(function () { refresh(); });
    const refresh = every(async function () {
      const check = await getJson("/api/v1/checks/" + base);
      byId("nocheck").hidden = check.status === 200;
      if (check.status === 200) showCheck(check.body);
      const query = new URLSearchParams({ limit: String(pageSize) });
      if (pages.before()) query.set("before", pages.before());
      const page = await getJson("/api/v1/names/" + base + "/runs?" + query.toString());
      byId("missing").hidden = page.status === 200;
      if (page.status !== 200) return;
      body.replaceChildren(...page.body.runs.map(function (run) { return runRow(host, name, run); }));
      byId("noruns").hidden = page.body.runs.length > 0;
      pages.update(page.body.next);
      const all = await getJson("/api/v1/names/" + base + "/runs?limit=" + durationRuns);
      if (all.status === 200) {
        const drawn = durationPlot(all.body.runs);
        byId("plots").replaceChildren(...(drawn ? [drawn] : []));
        byId("noplot").hidden = drawn !== null;
      }
    });
  }

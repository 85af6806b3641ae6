  // ---- the Jobs page: the jobs and the checks --------------------------------

  function jobRow(job) {
    const row = element("tr");
    row.dataset.key = JSON.stringify([job.databaseHost, job.databaseName, job.jobId]);
    const state = cardCell("state", "State");
    state.append(badge(job));
    const id = cardCell("job", "Job");
    id.append(link(job.jobId, jobPath(job)));
    const message = element("td", "message");
    if (job.lastMessage) {
      message.append(element("span", "message-name", shown(job.lastMessage.name) + ": "));
      message.append(element("span", "message-value", shown(job.lastMessage.value)));
    }
    const name = cardCell("name", "Name");
    name.append(link(shown(job.databaseName), namePath(job.databaseHost, job.databaseName)));
    row.append(state, id, name,
      element("td", "host", shown(job.hostName)), element("td", "user", shown(job.execUser)),
      element("td", "path", shown(job.execPath)), startedCell(job), durationCell(job), message,
      element("td", "num retcode", shown(job.retCode)));
    return row;
  }

  // The state filter's "failed" is the finished jobs whose outcome is failed.
  function stateQuery(query, value) {
    if (value === "failed") query.set("outcome", "failed");
    else if (value) query.set("state", value);
  }

  // A paged list refreshed in place: `list.path` answers {list.field: [...], next}; `query` adds
  // the filter; the rows come from `list.row`; `list.empty` is the notice of none (or the refusal).
  function pagedList(list, query) {
    const body = document.querySelector(list.table + " tbody");
    const notice = byId(list.empty);
    const pages = pager(function () { refresh(); }, list.newer, list.older);
    const refresh = every(async function () {
      const parameters = new URLSearchParams({ limit: String(pageSize) });
      query(parameters);
      if (pages.before()) parameters.set("before", pages.before());
      const answer = await getJson(list.path + "?" + parameters.toString());
      if (answer.status !== 200) {
        body.replaceChildren();
        notice.textContent = answer.body.error || list.refused;
        notice.hidden = false;
        return;
      }
      body.replaceChildren(...answer.body[list.field].map(list.row));
      notice.textContent = list.none;
      notice.hidden = answer.body[list.field].length > 0;
      pages.update(answer.body.next);
    });
    return { refresh: refresh, reset: pages.reset };
  }

  function jobsView() {
    const q = byId("q"), state = byId("state");
    let typing = null;
    const list = pagedList({ path: "/api/v1/jobs", field: "jobs", table: "#jobs", row: jobRow, empty: "empty",
      none: "No jobs.", refused: "The servlet refused the filter." }, function (query) {
      if (q.value) query.set("q", q.value);
      stateQuery(query, state.value);
    });
    function filterChanged() {
      clearTimeout(typing);
      typing = setTimeout(function () { list.reset(); list.refresh(); }, 250);
    }
    q.addEventListener("input", filterChanged);
    state.addEventListener("change", filterChanged);
    byId("filter").addEventListener("submit", function (event) { event.preventDefault(); filterChanged(); });
  }

  // ---- checks --------------------------------------------------------------

  // The badge of a check's state, in words.
  function checkBadge(state) {
    const node = element("span", "badge check " + state, state);
    node.dataset.state = state;
    return node;
  }

  // An ISO 8601 time (as the checks give them) in local time with "5 min ago", or "".
  function isoWhen(text) {
    if (typeof text !== "string") return "";
    const t = Date.parse(text);
    if (Number.isNaN(t)) return text;
    return new Date(t).toLocaleString() + " (" + ago(t / 1000) + ")";
  }

  function percent(rate) {
    return rate === null || rate === undefined ? "" : Math.round(rate * 100) + " %";
  }

  function spanOrEmpty(value) {
    return value === null || value === undefined ? "" : span(value);
  }

  // The last run of a check: its job id (linked), its outcome's badge and its start.
  function lastRunCell(run) {
    const cell = cardCell("last-run", "Last run");
    if (!run) return cell;
    cell.append(link(run.jobId, jobPath(run)), " ", badge(run));
    const start = seconds(run.startTime);
    if (start !== null) {
      const when = element("span", "ago", ago(start));
      when.dataset.ago = String(start);
      cell.append(when);
    }
    return cell;
  }

  // The cells of a check's state (its badge) and of its job name (a link to the name's page).
  function stateAndNameCells(state, host, name) {
    const stateCell = cardCell("state", "State");
    stateCell.append(checkBadge(state));
    const nameCell = cardCell("name", "Name");
    nameCell.append(link(name, namePath(host, name)));
    return [stateCell, nameCell];
  }

  function checkRow(check) {
    const row = element("tr");
    row.dataset.key = JSON.stringify([check.host, check.name]);
    const [state, name] = stateAndNameCells(check.state, check.host, check.name);
    const durations = spanOrEmpty(check.lastDuration) +
      (check.medianDuration === null ? "" : " (median " + span(check.medianDuration) + ")");
    row.append(state, name, element("td", "host", check.host), cardCell("reason", "Reason", check.reason),
      lastRunCell(check.lastRun), element("td", "num last-success", isoWhen(check.lastSuccess)),
      cardCell("num next", "Next expected", isoWhen(check.nextExpected)),
      element("td", "num durations", durations), element("td", "num rate", percent(check.successRate)),
      element("td", "channels", (check.channels || []).join(", ")));
    return row;
  }

  function checksView() {
    pagedList({ path: "/api/v1/checks", field: "checks", table: "#checks", row: checkRow, empty: "checks-empty",
      none: "No checks.", refused: "The servlet serves no checks.", newer: "checks-newer", older: "checks-older" },
    function () {});
  }

  // ---- undelivered alerts -------------------------------------------------

  // One row per delivery given up: when the alert was made, its state, the name, the channel (by
  // name: the servlet never tells a channel's address), the attempts and the last error.
  function undeliveredRows(alert) {
    return (alert.deliveries || []).filter(function (delivery) { return delivery.state === "undelivered"; })
      .map(function (delivery) {
        const row = element("tr");
        row.dataset.key = JSON.stringify([alert.id, delivery.channel]);
        const [state, name] = stateAndNameCells(alert.state, alert.host, alert.name);
        row.append(cardCell("num time", "Time", isoWhen(alert.created)), state, name,
          element("td", "host", alert.host), cardCell("channel", "Channel", delivery.channel),
          element("td", "num attempts", delivery.attempts), cardCell("error", "Last error", delivery.lastError));
        return row;
      });
  }

  // The newest alerts with an undelivered delivery, under the checks; hidden while there are none
  // (and where the servlet serves no alerts).
  function undeliveredView() {
    const section = byId("undelivered-view");
    const body = document.querySelector("#undelivered tbody");
    every(async function () {
      const answer = await getJson("/api/v1/alerts?delivery=undelivered&limit=" + pageSize);
      const rows = answer.status === 200 ? answer.body.alerts.flatMap(undeliveredRows) : [];
      body.replaceChildren(...rows);
      section.hidden = rows.length === 0;
    });
  }

  // The view the address's fragment names: #checks, else the jobs.
  function showView() {
    const checks = window.location.hash.startsWith("#checks");
    byId("jobs-view").hidden = checks;
    byId("checks-view").hidden = !checks;
    byId("tab-jobs").toggleAttribute("aria-current", !checks);
    byId("tab-checks").toggleAttribute("aria-current", checks);
  }

  function jobsPage() {
    jobsView();
    checksView();
    undeliveredView();
    showView();
    window.addEventListener("hashchange", showView);
  }

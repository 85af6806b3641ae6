// The status pages of tolv-servlet: Jobs and Checks, one job, one job name, producers. Every
// text that comes from the servlet is put into the page as text (textContent), never as markup.
// The data is fetched again every few seconds and swapped in whole.
//
// The files of assets/app/ are joined in the order of their names into the one script app.js:
// this first one opens the function that holds them all, 90-start.js closes it.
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

  // "5 min ago", or "in 5 min" for a time to come.
  function ago(epochSeconds) {
    const delta = Date.now() / 1000 - epochSeconds;
    const far = Math.abs(delta);
    const text = far < 60 ? Math.floor(far) + " s" : far < 3600 ? Math.floor(far / 60) + " min"
      : far < 86400 ? Math.floor(far / 3600) + " h" : Math.floor(far / 86400) + " d";
    return delta < 0 ? "in " + text : text + " ago";
  }

  function shown(value) {
    return value === null || value === undefined ? "" : value;
  }

  // The badge of a job: its state in words, coloured; a finished job shows its outcome, another
  // job the outcome it has already (a step that failed, a lost run that was requeued).
  function badge(job) {
    let word = job.state, kind = job.state;
    if (job.state === "finished") {
      kind = job.outcome || "finished";
      word = job.outcome ? "finished: " + job.outcome : "finished";
    } else if (job.outcome) {
      kind = job.outcome;
      word = job.state + ": " + job.outcome;
    }
    const node = element("span", "badge " + kind, word);
    node.dataset.state = job.state;
    return node;
  }

  function jobPath(job) {
    return "/jobs/" + [job.databaseHost, job.databaseName, job.jobId].map(encodeURIComponent).join("/");
  }

  function namePath(host, name) {
    return "/names/" + [host, name].map(encodeURIComponent).join("/");
  }

  // A link with its text.
  function link(text, href) {
    const node = element("a", "", text);
    node.href = href;
    return node;
  }

  // `text` into `node`, each word with a hyphen in a span of its own that is never broken
  // across lines ("2024-06-10T09:16:40+02:00" stays whole).
  function appendWords(node, text) {
    for (const part of String(text).split(/(\s+)/)) {
      if (part.includes("-")) node.append(element("span", "word", part));
      else if (part) node.append(part);
    }
  }

  // A table cell that stays on a phone's card, with its label there.
  function cardCell(className, label, text) {
    const cell = element("td", "card " + className);
    if (text !== undefined && text !== null) appendWords(cell, text);
    cell.dataset.label = label;
    return cell;
  }

  // Elements whose text counts up every second: data-since (epoch seconds) and data-until.
  function durationCell(job) {
    const cell = element("td", "num duration");
    cell.dataset.label = "Duration";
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
    const cell = element("td", "card num started");
    cell.dataset.label = "Started";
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
  function pager(onChange, newerId, olderId) {
    const state = { cursors: [""], next: null };
    const newer = byId(newerId || "newer"), older = byId(olderId || "older");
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


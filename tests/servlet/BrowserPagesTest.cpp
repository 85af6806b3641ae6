// The Checks view, a job name's page, a job's steps and later runs, and the phone layout, in a
// real browser (the fixture of BrowserTest.cpp). Screenshots at a phone's width are kept in the
// build directory.
#include "BrowserFixture.h"
#include "Loopback.h"

#include <httplib.h>

#include <csignal>
#include <sstream>

namespace tolv::test {
namespace {

// A row of a run of `name`: a start row, or an end row with `code` (and `tStat`) when given.
std::string runRow(const std::string& name, const std::string& jobId, int startedAgo,
                   std::optional<int> endedAgo = std::nullopt, const std::string& code = "0",
                   const std::string& tStat = "done") {
    const std::string start = now(-startedAgo);
    const std::string end = endedAgo ? now(-*endedAgo) : "";
    return "INSERT into quibJobExOutStandardInfo VALUES ('db'," + quotedSql(name) + "," + quotedSql(jobId) +
           ",'node1','/usr/bin/report','alice'," + quotedSql(start) + "," +
           (endedAgo ? quotedSql(end) + "," + quotedSql(tStat) + "," + quotedSql(code) : "NULL,NULL,NULL") +
           "," + quotedSql(endedAgo ? end : start) + ")";
}

// The rows of the Checks table: name -> [state badge, reason, last run, success rate, name link].
const char* const checkRowsScript = R"(
  const out = {};
  for (const row of document.querySelectorAll('#checks tbody tr')) {
    out[row.querySelector('td.name').textContent] = [
      row.querySelector('td.state .badge').textContent, row.querySelector('td.reason').textContent,
      row.querySelector('td.last-run').textContent, row.querySelector('td.rate').textContent,
      row.querySelector('td.name a').getAttribute('href')];
  }
  return out;)";

TEST_F(BrowserTest, TheChecksViewShowsEachCheckWithItsStateReasonAndFigures) {
    const long long info = producer("quibJobExOutStandardInfo");
    const std::string markup = "<img src=x onerror=\"window.tolvRan='check'\">";
    insert(info, {runRow("hourly-report", "r1", 4000, 3940), runRow("hourly-report", "r2", 300, 200, "3"),
                  runRow("etl-load", "e1", 30), runRow(markup, "m1", 100, 90)});
    browser_->open(base() + "/?refresh=0.3#checks");
    const json rows = browser_->waitFor(checkRowsScript, [&](const json& r) {
        return r.contains("hourly-report") && r.contains("etl-load") && r.contains(markup);
    });
    ASSERT_TRUE(rows.contains("hourly-report")) << rows.dump();
    EXPECT_EQ(rows["hourly-report"][0], "failed");
    EXPECT_THAT(rows["hourly-report"][1].get<std::string>(), HasSubstr("run r2 failed (exit status 3)"));
    EXPECT_THAT(rows["hourly-report"][2].get<std::string>(), HasSubstr("r2 finished: failed"));
    EXPECT_EQ(rows["hourly-report"][3], "50 %");
    EXPECT_EQ(rows["hourly-report"][4], "/names/db/hourly-report");
    EXPECT_EQ(rows["etl-load"][0], "running");
    EXPECT_EQ(rows[markup][0], "up");
    const json shown = browser_->run(R"(
      const row = [...document.querySelectorAll('#checks tbody tr')].find(r => r.querySelector('td.name').textContent === 'hourly-report');
      return {next: row.querySelector('td.next').textContent, durations: row.querySelector('td.durations').textContent,
              jobsHidden: document.getElementById('jobs-view').hidden,
              current: document.getElementById('tab-checks').hasAttribute('aria-current')};)");
    EXPECT_THAT(shown["next"].get<std::string>(), HasSubstr("(in 5")) << "an hour after r2's start";
    EXPECT_EQ(shown["durations"], "1 min 40 s (median 1 min 20 s)");
    EXPECT_EQ(shown["jobsHidden"], true);
    EXPECT_EQ(shown["current"], true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // time for an error handler to fire
    EXPECT_EQ(browser_->run("return {ran: window.tolvRan || null, images: document.querySelectorAll('main img').length};"),
              json({{"ran", nullptr}, {"images", 0}}));

    browser_->run("document.getElementById('tab-jobs').click();");
    EXPECT_EQ(browser_->waitFor("return document.getElementById('jobs-view').hidden;",
                                [](const json& hidden) { return hidden == false; }),
              false);
}

// The deliveries given up are listed under the checks, as text, with the channel's name and not
// its address. A servlet of this test's own: its channel's receiver is down, and a reloaded checks
// file without the channel gives the pending deliveries up at their next attempt.
TEST_F(BrowserTest, TheChecksViewListsTheUndeliveredAlerts) {
    WorkDir dir;
    const std::string receiver = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    dir.write("checks.toml", "[[channel]]\nname = \"pager\"\nwebhook = \"http://" + receiver +
                                 "/hook\"\n[[check]]\nname = \"*\"\nchannels = [\"pager\"]\n");
    const std::string log = dir.file("servlet.log");
    ServletProcess own({"--db", dir.file("servlet.db"), "--checks", dir.file("checks.toml"),
                        "--check-interval", "1"}, log);
    ASSERT_TRUE(own.started());
    const std::string markup = "<img src=x onerror=\"window.tolvRan='alert'\">";
    Params params = {{"producerId", std::to_string(registerProducer(own, "quibJobExOutStandardInfo", ""))},
                     {"insert", runRow("nightly-db", "n1", 100, 90, "4")},
                     {"insert", runRow(markup, "m1", 100, 90, "5")}};
    ASSERT_EQ(call(own, "insert", params).status, 200);
    const auto alertsJson = [&] {
        httplib::Client client("127.0.0.1", own.port());
        const auto got = client.Get("/api/v1/alerts");
        return got ? json::parse(got->body, nullptr, false) : json();
    };
    const auto attempted = [&] {
        const json alerts = alertsJson();
        if (!alerts.is_object() || alerts["alerts"].size() != 2)
            return false;
        for (const json& alert : alerts["alerts"]) {
            if (alert["deliveries"][0]["attempts"] < 1)
                return false;
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!attempted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(attempted()) << alertsJson().dump();
    dir.write("checks.toml", "[[check]]\nname = \"*\"\n");
    kill(own.pid(), SIGHUP);

    browser_->open("http://127.0.0.1:" + std::to_string(own.port()) + "/?refresh=0.3#checks");
    const json rows = browser_->waitFor(R"(
      const out = {};
      for (const row of document.querySelectorAll('#undelivered tbody tr')) {
        out[row.querySelector('td.name').textContent] = [
          row.querySelector('td.state .badge').textContent, row.querySelector('td.channel').textContent,
          row.querySelector('td.error').textContent, row.querySelector('td.time').textContent,
          row.querySelector('td.name a').getAttribute('href')];
      }
      return {rows: out, shown: !document.getElementById('undelivered-view').hidden,
              text: document.body.innerText};)",
        [](const json& r) { return r["rows"].size() == 2; }, std::chrono::seconds(20));
    std::ifstream in(log);
    std::stringstream logged;
    logged << in.rdbuf();
    ASSERT_EQ(rows["rows"].size(), 2u) << rows.dump() << logged.str();
    EXPECT_EQ(rows["shown"], true);
    const json& nightly = rows["rows"]["nightly-db"];
    EXPECT_EQ(nightly[0], "failed");
    EXPECT_EQ(nightly[1], "pager");
    EXPECT_EQ(nightly[2], "no channel of this name in the checks file");
    EXPECT_THAT(nightly[3].get<std::string>(), HasSubstr(" ago)"));
    EXPECT_EQ(nightly[4], "/names/db/nightly-db");
    EXPECT_TRUE(rows["rows"].contains(markup)) << "the name shown as text";
    EXPECT_EQ(rows["text"].get<std::string>().find(receiver), std::string::npos) << "no channel's address";
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // time for an error handler to fire
    EXPECT_EQ(browser_->run("return {ran: window.tolvRan || null, images: document.querySelectorAll('main img').length};"),
              json({{"ran", nullptr}, {"images", 0}}));
}

TEST_F(BrowserTest, TheStateFilterFailedKeepsTheFailedJobs) {
    const long long info = producer("quibJobExOutStandardInfo");
    insert(info, {runRow("filtered", "ff-ok", 60, 50), runRow("filtered", "ff-bad", 60, 50, "2"),
                  runRow("filtered", "ff-run", 60)});
    browser_->open(page("/"));
    browser_->waitFor(jobRowsScript, [](const json& r) { return r.contains("ff-run"); });
    browser_->type("#q", "ff-");
    browser_->run("const s = document.getElementById('state'); s.value = 'failed';"
                  "s.dispatchEvent(new Event('change'));");
    const json failed = browser_->waitFor(jobRowsScript, [](const json& r) {
        return r.size() == 1 && r.contains("ff-bad");
    });
    EXPECT_EQ(failed.size(), 1u) << failed.dump();
    EXPECT_EQ(failed["ff-bad"][0], "finished: failed");
}

TEST_F(BrowserTest, ANamePageShowsItsCheckRunsAndDurationsWithFailedRunsMarked) {
    const long long info = producer("quibJobExOutStandardInfo");
    insert(info, {runRow("hourly-sync", "s1", 900, 840), runRow("hourly-sync", "s2", 700, 580, "1"),
                  runRow("hourly-sync", "s3", 500, 470), runRow("hourly-sync", "s4", 300, 290, "9", "killed")});
    const long long brief = producer("quibJobExOutStandardInfo", 1000);
    insert(brief, {runRow("hourly-sync", "s5", 100)});
    browser_->open(page("/names/db/hourly-sync"));
    const json shown = browser_->waitFor(R"(
      const rows = [...document.querySelectorAll('#runs tbody tr')];
      return {ids: rows.map(r => r.querySelector('td.job').textContent),
              states: rows.map(r => r.querySelector('td.state .badge').textContent),
              heard: rows.map(r => (r.querySelector('.heard') || {textContent: ''}).textContent),
              exits: rows.map(r => r.querySelector('td.exit').textContent),
              points: document.querySelectorAll('svg.plot[data-name="duration"] circle.point').length,
              failed: document.querySelectorAll('svg.plot[data-name="duration"] .point.failed').length,
              title: document.getElementById('title').textContent,
              badge: (document.querySelector('#badge .badge') || {}).textContent};)",
                                         [](const json& v) {
                                             // The plot is drawn after the table: wait for both.
                                             return v["states"].size() == 5 && v["states"][0] == "lost" &&
                                                    v["points"].get<int>() + v["failed"].get<int>() >= 4;
                                         });
    EXPECT_EQ(shown["ids"], json({"s5", "s4", "s3", "s2", "s1"})) << "newest first";
    EXPECT_EQ(shown["states"], json({"lost", "finished: failed", "finished: ok", "finished: failed", "finished: ok"}));
    EXPECT_THAT(shown["heard"][0].get<std::string>(), HasSubstr("last heard")) << "a lost run";
    EXPECT_EQ(shown["heard"][1], "");
    EXPECT_EQ(shown["exits"], json({"", "signal 9", "0", "1", "0"}));
    EXPECT_EQ(shown["points"], 2) << "the ok runs";
    EXPECT_EQ(shown["failed"], 2) << "the failed runs, marked";
    EXPECT_EQ(shown["title"], "db/hourly-sync");
    EXPECT_EQ(shown["badge"], "lost");
}

TEST_F(BrowserTest, AJobPageListsItsStepsAndARequeuedRunSaysSo) {
    const long long info = producer("quibJobExOutStandardInfo");
    insert(info, {runRow("slurm", "77", 120, 10), runRow("slurm", "77.0", 110, 60),
                  runRow("slurm", "77.1", 60, 20, "4"), runRow("slurm", "88", 300, 250, "1"),
                  runRow("slurm", "88#1", 200, 100)});
    browser_->open(page("/jobs/db/slurm/77"));
    const json steps = browser_->waitFor(R"(
      return {steps: [...document.querySelectorAll('#steps tbody tr')].map(r =>
                r.querySelector('td.job').textContent + ' ' + r.querySelector('.badge').textContent),
              badge: (document.querySelector('#badge .badge') || {}).textContent,
              hidden: document.getElementById('steps-section').hidden};)",
                                         [](const json& v) { return v["steps"].size() == 2; });
    EXPECT_EQ(steps["steps"], json({"77.0 finished: ok", "77.1 finished: failed"}));
    EXPECT_EQ(steps["badge"], "finished: failed") << "77 ended 0, but a step failed";
    EXPECT_EQ(steps["hidden"], false);

    browser_->open(page("/jobs/db/slurm/88"));
    const json requeued = browser_->waitFor(R"(
      return {badge: (document.querySelector('#badge .badge') || {}).textContent,
              later: (document.querySelector('dd.later-run a') || {textContent: ''}).textContent,
              hidden: document.getElementById('steps-section').hidden};)",
                                            [](const json& v) { return v["later"] != ""; });
    EXPECT_EQ(requeued["badge"], "finished: requeued");
    EXPECT_EQ(requeued["later"], "88#1");
    EXPECT_EQ(requeued["hidden"], true) << "no steps";

    // Requeued by SLURM, its next run still pending: the epilog's end cause says so.
    const long long messages = producer("quibJobExOutMessage");
    insert(info, {runRow("slurm", "99", 100, 90, "15", "killed")});
    insert(messages, {"INSERT into quibJobExOutMessage VALUES ('db','slurm','99','slurm','endCause','REQUEUED'," +
                      quotedSql(now(-80)) + ")"});
    browser_->open(page("/jobs/db/slurm/99"));
    EXPECT_EQ(browser_->waitFor("return (document.querySelector('#badge .badge') || {}).textContent;",
                                [](const json& v) { return v == "finished: requeued"; }),
              "finished: requeued");

    browser_->open(page("/"));
    const json rows = waitForBadge("88", "finished: requeued");
    EXPECT_EQ(rows["88"][0], "finished: requeued");
    EXPECT_EQ(rows["99"][0], "finished: requeued");
    EXPECT_EQ(rows["77"][0], "finished: failed") << "the list says what the job's page says";
}

// A batch system's time limit: a running job shows when it ends, marked once near the limit.
TEST_F(BrowserTest, AJobPageShowsWhenTheBatchSystemEndsItAndMarksItNearItsLimit) {
    const long long info = producer("quibJobExOutStandardInfo");
    const long long messages = producer("quibJobExOutMessage");
    insert(info, {runRow("limited", "near", 600), runRow("limited", "far", 600)});
    const auto limit = [](const std::string& job, int fromNow) {
        return "INSERT into quibJobExOutMessage VALUES ('db','limited'," + quotedSql(job) +
               ",'slurm','expectedEnd'," + quotedSql(now(fromNow)) + "," + quotedSql(now(0)) + ")";
    };
    insert(messages, {limit("near", 120), limit("far", 7200)});
    const char* const limitScript = R"(
      const dd = document.getElementById('limit');
      return dd ? {text: dd.textContent, near: dd.classList.contains('near-limit')} : null;)";
    browser_->open(page("/jobs/db/limited/near"));
    const json near = browser_->waitFor(limitScript, [](const json& v) { return !v.is_null(); });
    EXPECT_THAT(near["text"].get<std::string>(), testing::StartsWith("ends in "));
    EXPECT_EQ(near["near"], true) << "two minutes of a limit of twelve";
    browser_->open(page("/jobs/db/limited/far"));
    const json far = browser_->waitFor(limitScript, [](const json& v) { return !v.is_null(); });
    EXPECT_THAT(far["text"].get<std::string>(), testing::StartsWith("ends in 1 h"));
    EXPECT_EQ(far["near"], false);
}

// The layout at a phone's width, on a page: no horizontal scroll, rows as cards, no word broken
// across lines inside a card.
const char* const phoneLayoutScript = R"(
  const cards = [...document.querySelectorAll('table.grid tbody tr')].filter(r => r.offsetParent !== null);
  const broken = [];
  for (const cell of document.querySelectorAll('table.grid td.card')) {
    if (cell.offsetParent === null) continue;
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const node = walker.currentNode, words = /\S+/g;
      for (let m; (m = words.exec(node.data));) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const lines = new Set([...range.getClientRects()].filter(r => r.width > 0).map(r => Math.round(r.top)));
        if (lines.size > 1) broken.push(m[0]);
      }
    }
  }
  const heads = [...document.querySelectorAll('table.grid thead')].filter(h => h.offsetParent !== null);
  return {width: window.innerWidth, scroll: document.documentElement.scrollWidth, rows: cards.length,
          blocks: cards.filter(r => getComputedStyle(r).display === 'block').length,
          wide: cards.filter(r => r.getBoundingClientRect().right > window.innerWidth).length,
          shownCells: cards.length ? [...cards[0].children].filter(c => c.offsetParent !== null).length : 0,
          heads: heads.length, broken: broken};)";

TEST_F(BrowserTest, AtAPhonesWidthEveryPageShowsRowsAsCardsWithoutHorizontalScroll) {
    const long long info = producer("quibJobExOutStandardInfo");
    const std::string longWord = "a-rather-long-job-name-without-spaces-that-could-overflow-a-phone";
    insert(info, {runRow("hourly-phone", "p1", 4000, 3900), runRow("hourly-phone", "p2", 700, 600, "2"),
                  runRow("hourly-phone", "p3", 60), runRow("hourly-phone", "p3.0", 50, 10, "1"),
                  runRow(longWord, "x1", 500, 400)});
    const std::string artefacts = TOLV_ARTEFACT_DIR;
    browser_->resize(420, 900);
    struct Page {
        const char* path;
        const char* picture;
        int rows; // at least
    };
    for (const Page& p : {Page{"/", "phone-jobs-page.png", 5}, Page{"/?x#checks", "phone-checks-view.png", 2},
                          Page{"/names/db/hourly-phone", "phone-name-page.png", 3},
                          Page{"/jobs/db/hourly-phone/p3", "phone-job-page.png", 1}}) {
        const std::string path = p.path;
        const auto hash = path.find("?x#");
        browser_->open(hash == std::string::npos ? page(path) : page(path.substr(0, hash)) + path.substr(hash + 2));
        const json layout = browser_->waitFor(phoneLayoutScript, [&](const json& v) { return v["rows"] >= p.rows; });
        EXPECT_EQ(layout["width"], 420) << p.path;
        EXPECT_LE(layout["scroll"].get<int>(), 420) << p.path << ": no horizontal scroll";
        EXPECT_GE(layout["rows"].get<int>(), p.rows) << p.path;
        EXPECT_EQ(layout["blocks"], layout["rows"]) << p.path << ": every row a card";
        EXPECT_EQ(layout["wide"], 0) << p.path;
        EXPECT_LE(layout["shownCells"].get<int>(), 5) << p.path << ": a compact card";
        EXPECT_EQ(layout["heads"], 0) << p.path << ": no table heads on a card";
        EXPECT_EQ(layout["broken"], json::array()) << p.path << ": no word broken inside a card";
        browser_->screenshot(artefacts + "/" + p.picture);
        std::ifstream file(artefacts + "/" + p.picture, std::ios::binary);
        std::string magic(8, '\0');
        file.read(magic.data(), 8);
        EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n") << p.picture;
    }
    browser_->resize(1400, 900);
    browser_->open(page("/"));
    EXPECT_EQ(browser_->waitFor(phoneLayoutScript, [](const json& v) { return v["rows"] > 0; })["heads"], 1)
        << "a wide window keeps the table";
}

} // namespace
} // namespace tolv::test

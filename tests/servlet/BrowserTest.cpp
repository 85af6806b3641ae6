// The status pages in a real browser: headless chromium, driven through chromedriver, against a
// real tolv-servlet that tolv-job and hand-made producers write to. Screenshots of the Jobs page
// and of a job's page are kept in the build directory.
#include "BrowserFixture.h"

namespace tolv::test {
namespace {

// The job runs with the arguments 3 and 4711. The expectations below show what they lead to: three
// counter rows with the values 0, 1 and 2, all under job id 4711.
TEST_F(BrowserTest, AfterATolvJobRunTheJobIsFinishedWithItsRowsAndOnePointPerCounterRow) {
    PropsDir props;
    props.writeProducerProps(servlet_->url());
    props.writeConverterProps();
    WorkDir job;
    // The job is pointed at this file through QUIB_HOSTNAME_FILE, so the host column does not
    // depend on the machine running the test. The trailing newline must not reach the page, which
    // is compared with plain batch-node-3.
    job.write("HOSTNAME", "batch-node-3\n");
    job.write("log4cpp.init", "priority root INFO\nappender root pattern file ./tolv.log %m%n\n");
    const JobResult result = runJob(
        job, {"3", "4711"}, {{"HEAD_PATH", props.path()}, {"QUIB_HOSTNAME_FILE", job.file("HOSTNAME")}});
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    browser_->open(page("/"));
    const json rows = waitForBadge("4711", "finished");
    // This has to be an ASSERT: rows is const, and nlohmann's const operator[] has undefined
    // behaviour for a missing key, so the lookups below need the job to be there.
    ASSERT_TRUE(rows.contains("4711")) << rows.dump();
    // A row is indexed by column: 0 is the state badge, 1 the latest message as "name: value", 2
    // the host.
    EXPECT_EQ(rows["4711"][1], "comment: ... so I'll finish.");
    EXPECT_EQ(rows["4711"][2], "batch-node-3");

    // Following the page's own link, rather than opening a URL built here, also checks the address
    // the Jobs page gives the job.
    browser_->run("document.querySelector('#jobs tbody tr td.job a[href$=\"/4711\"]').click();");
    // The script may run before the job page is filled in. The `|| {}` keeps a missing badge from
    // throwing, and the wait goes by the counter points, since a page still without its plot
    // reports 0.
    const json shown = browser_->waitFor(R"(
      return {path: location.pathname,
              messages: [...document.querySelectorAll('#messages tbody tr td.value')].map(c => c.textContent),
              counters: document.querySelectorAll('svg.plot[data-name="counter"] circle.point').length,
              plots: document.querySelectorAll('svg.plot').length,
              badge: (document.querySelector('#badge .badge') || {}).textContent};)",
                                         [](const json& v) { return v["counters"] == 3; });
    EXPECT_EQ(shown["path"], "/jobs/localhost/quibDummyProducer/4711");
    // Newest first: the closing comment, the counters downwards, then the opening comment.
    EXPECT_EQ(shown["messages"],
              json({"... so I'll finish.", "2", "1", "0", "I've started..."}));
    EXPECT_EQ(shown["counters"], 3) << "one point per counter row";
    EXPECT_EQ(shown["plots"], 1) << "the comments hold no numbers";
    EXPECT_EQ(shown["badge"], "finished");
}

TEST_F(BrowserTest, AJobWhoseProducerExpiresIsLost) {
    // The producer gets a lease of 1000 ms and sends one start row and nothing after it, so the
    // servlet gives it up while the run still has no end row.
    const long long info = producer("quibJobExOutStandardInfo", 1000);
    insert(info, {startRow("vanishing")});
    browser_->open(page("/"));
    const json rows = waitForBadge("vanishing", "lost");
    EXPECT_EQ(rows["vanishing"][0], "lost") << "the servlet drops the producer within ~1 s";
}

TEST_F(BrowserTest, RunningTurnsFinishedWithoutAReload) {
    const long long info = producer("quibJobExOutStandardInfo");
    insert(info, {startRow("live", "node1", now(-5))});
    browser_->open(page("/"));
    EXPECT_EQ(waitForBadge("live", "running")["live"][0], "running");
    // A property set on window lasts as long as the document. A reload would bring a new window
    // without it, and the script at the end would return null.
    browser_->run("window.tolvSamePage = 'yes';");
    insert(info, {endRow("live", "0", "node1", now(-5))});
    EXPECT_EQ(waitForBadge("live", "finished: ok")["live"][0], "finished: ok");
    EXPECT_EQ(browser_->run("return window.tolvSamePage || null;"), "yes")
        << "the page was reloaded";
}

TEST_F(BrowserTest, MarkupInRowsIsShownLiterallyAndRunsNothing) {
    // If the page parsed this as markup, loading x would fail and the handler would set tolvRan.
    // The second string starts with a closing tag, so it would also end a script element that
    // contained it.
    const std::string image = "<img src=x onerror=\"window.tolvRan='img'\">";
    const std::string script = "</script><script>window.tolvRan='script'</script>";
    const long long info = producer("quibJobExOutStandardInfo");
    const long long messages = producer("quibJobExOutMessage");
    insert(info, {startRow("<b>x</b>", "<i>host</i>")});
    // The image row goes last and is therefore the latest message: the Jobs page shows it, and the
    // job's page lists it above the script row.
    insert(messages, {message("<b>x</b>", "note", script), message("<b>x</b>", "note", image)});

    browser_->open(page("/"));
    // The rows are keyed by the job id as the page shows it, so this key turns up only if the tags
    // are displayed as text.
    const json rows = browser_->waitFor(jobRowsScript, [](const json& r) { return r.contains("<b>x</b>"); });
    ASSERT_TRUE(rows.contains("<b>x</b>")) << rows.dump();
    EXPECT_EQ(rows["<b>x</b>"][1], "note: " + image);
    EXPECT_EQ(rows["<b>x</b>"][2], "<i>host</i>");

    // The id is percent-encoded, including its slash as %2F; a bare slash would split it into two
    // path segments.
    browser_->open(page("/jobs/db/nightly/%3Cb%3Ex%3C%2Fb%3E"));
    const json values = browser_->waitFor(
        "return [...document.querySelectorAll('#messages tbody td.value')].map(c => c.textContent);",
        [](const json& v) { return v.size() == 2; });
    EXPECT_EQ(values, json({image, script}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // time for an error handler to fire
    // These count elements that could only come from parsed rows: b from the job id, i from the
    // host, img from the message. `|| null` turns an unset tolvRan into a JSON null that can be
    // compared.
    const json effects = browser_->run(R"(
      return {ran: window.tolvRan || null, images: document.querySelectorAll('main img').length,
              bold: document.querySelectorAll('main b, main i').length,
              scripts: document.querySelectorAll('script').length};)");
    EXPECT_EQ(effects["ran"], nullptr);
    EXPECT_EQ(effects["images"], 0);
    EXPECT_EQ(effects["bold"], 0);
    EXPECT_EQ(effects["scripts"], 1) << "only the page's own script";
}

// tolv-run's end: the end row first, then what the command used and the tails, out of order.
TEST_F(BrowserTest, TheJobPageShowsTheOutputAsPeopleReadItWithGapsAndResourceUse) {
    const long long info = producer("quibJobExOutStandardInfo");
    const long long messages = producer("quibJobExOutMessage");
    // An output line is a row of the same table as the messages, with the stream, the line number
    // and the text as its last values before the time.
    const auto line = [](const std::string& stream, const std::string& number, const std::string& text) {
        return "INSERT into quibJobExOutMessage VALUES ('db','nightly','tails'," + quotedSql(stream) + "," +
               quotedSql(number) + "," + quotedSql(text) + "," + quotedSql(now()) + ")";
    };
    const std::string markup = "<b>bold</b> <img src=x onerror=\"window.tolvRan='img'\">";
    // With no space in 3000 characters there is no natural place to break, so the block keeps its
    // width only if the style breaks inside a word.
    const std::string longLine(3000, 'w');
    insert(info, {startRow("tails", "node1", now(-30))});
    insert(messages, {message("tails", "heartbeat", "10"), message("tails", "gap", "12"),
                      message("tails", "suspended", "9")});
    insert(info, {endRow("tails", "1", "node1", now(-30))});
    // The lines arrive as 12, 10, 11 and are expected as ten, the long line, twelve, so the page
    // must order them by number and not by arrival.
    insert(messages, {message("tails", "maxrss", "51234"), message("tails", "wall", "30.004"),
                      line("stdout", "12", "twelve"), line("stdout", "10", "ten"), line("stdout", "11", longLine),
                      line("stderr", "1", markup)});

    browser_->open(page("/jobs/db/nightly/tails"));
    // The wait asks for both streams and all five messages, since one part could be complete
    // before the other. The checks on `out` let the script return while the stdout block does not
    // exist yet.
    const json shown = browser_->waitFor(R"(
      const blocks = [...document.querySelectorAll('#output section.stream')];
      const out = document.querySelector('section.stream[data-stream="stdout"] pre');
      return {streams: blocks.map(b => b.dataset.stream),
              stderrMarked: blocks.map(b => b.classList.contains('stderr')),
              texts: blocks.map(b => b.querySelector('pre').textContent),
              monospace: out ? getComputedStyle(out).fontFamily : '',
              wrapped: out ? out.scrollWidth <= out.clientWidth : false,
              usage: [...document.querySelectorAll('#usage dd')].map(d => d.dataset.usage + '=' + d.textContent),
              gaps: [...document.querySelectorAll('#gaps li')].map(l => l.dataset.kind),
              messages: [...document.querySelectorAll('#messages tbody td.name')].map(c => c.textContent),
              badge: (document.querySelector('#badge .badge') || {}).textContent};)",
                                         [](const json& v) { return v["streams"].size() == 2 && v["messages"].size() == 5; });
    EXPECT_EQ(shown["streams"], json({"stdout", "stderr"}));
    EXPECT_EQ(shown["stderrMarked"], json({false, true}));
    EXPECT_EQ(shown["texts"], json({"ten\n" + longLine + "\ntwelve", markup})) << "oldest line first";
    EXPECT_THAT(shown["monospace"].get<std::string>(), HasSubstr("monospace"));
    EXPECT_EQ(shown["wrapped"], true) << "a long line wraps instead of widening the block";
    // The rows hold bare numbers; the page adds the units.
    EXPECT_EQ(shown["usage"], json({"maxrss=51234 KiB", "wall=30.004 s"}));
    // The heartbeat is no gap and is left out. The gaps stand in the order they were inserted,
    // unlike the messages, which are newest first.
    EXPECT_EQ(shown["gaps"], json({"gap", "suspended"}));
    EXPECT_EQ(shown["messages"], json({"wall", "maxrss", "suspended", "gap", "heartbeat"}))
        << "the output lines are not listed as messages";
    EXPECT_EQ(shown["badge"], "finished: failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // time for an error handler to fire
    const json effects = browser_->run(R"(
      return {ran: window.tolvRan || null, markup: document.querySelectorAll('main b, main img').length};)");
    EXPECT_EQ(effects["ran"], nullptr);
    EXPECT_EQ(effects["markup"], 0);
}

TEST_F(BrowserTest, TheFilterKeepsTheMatchingJobs) {
    const long long info = producer("quibJobExOutStandardInfo");
    // f1 and f3 are running and f2 has ended with status 3, so the host filter should leave f1 and
    // f2, and the state filter f2 alone.
    insert(info, {startRow("f1", "alpha-7"), endRow("f2", "3", "alpha-8"), startRow("f3", "beta-1")});
    browser_->open(page("/"));
    browser_->waitFor(jobRowsScript, [](const json& r) { return r.contains("f3"); });
    browser_->type("#q", "ALPHA");
    // f1 was on the page before the typing too, so the wait must also see f3 gone to know that the
    // filter has worked.
    const json matching = browser_->waitFor(jobRowsScript, [](const json& r) {
        return r.contains("f1") && !r.contains("f3");
    });
    EXPECT_TRUE(matching.contains("f1") && matching.contains("f2")) << matching.dump();
    for (const auto& [id, row] : matching.items())
        EXPECT_THAT(row[2].get<std::string>(), StartsWith("alpha")) << id;

    // Setting a select's value from a script fires no event, so the change event is dispatched by
    // hand for the page to notice.
    browser_->run("const s = document.getElementById('state'); s.value = 'finished';"
                  "s.dispatchEvent(new Event('change'));");
    const json finished = browser_->waitFor(jobRowsScript, [](const json& r) { return !r.contains("f1"); });
    EXPECT_EQ(finished.size(), 1u) << finished.dump();
    EXPECT_EQ(finished["f2"][0], "finished: failed");
}

TEST_F(BrowserTest, APageSaysWhenTheServletCannotBeReached) {
    WorkDir dir;
    // This test stops its servlet, so it starts one of its own and leaves the fixture's running
    // for the other tests.
    ServletProcess lonely({"--db", dir.file("servlet.db")});
    ASSERT_TRUE(lonely.started());
    browser_->open("http://127.0.0.1:" + std::to_string(lonely.port()) + "/?refresh=0.3");
    // The status line must be seen hidden first; otherwise a text found after the stop could have
    // been there from the beginning.
    EXPECT_EQ(browser_->waitFor("return document.getElementById('status').hidden;",
                                [](const json& hidden) { return hidden == true; }),
              true);
    lonely.stop(SIGTERM);
    const json status = browser_->waitFor(
        "const s = document.getElementById('status'); return s.hidden ? '' : s.textContent;",
        [](const json& text) { return text != ""; });
    EXPECT_THAT(status.get<std::string>(), HasSubstr("Cannot reach the servlet"));
}

// Last: a page of jobs in every state, kept as pictures for the README.
TEST_F(BrowserTest, ScreenshotsOfTheJobsPageAndOfAJobPage) {
    const long long info = producer("quibJobExOutStandardInfo");
    const long long messages = producer("quibJobExOutMessage");
    insert(info, {startRow("nightly-backup", "node1", now(-95)), startRow("etl-42", "node2", now(-400)),
                  endRow("etl-41", "0", "node2", now(-4000)), endRow("report", "2", "node3", now(-700))});
    std::vector<std::string> beats;
    // Values climb by about 8 with a wobble from i % 3: 9, 18, 24, up to 96 for i = 12, which
    // keeps the plotted points off a straight line.
    for (int i = 1; i <= 12; ++i)
        beats.push_back(message("nightly-backup", "heartbeat", std::to_string(i * 8 + (i % 3)), now(-95 + i * 8)));
    beats.push_back(message("nightly-backup", "progress", "copied 1.2 GiB"));
    insert(messages, beats);
    insert(messages, {message("etl-42", "heartbeat", "60", now(-340))});

    // A separate producer with a 1000 ms lease, so that import alone gets lost while the other
    // runs keep their state.
    const long long wrapper = producer("quibJobExOutStandardInfo", 1000);
    insert(wrapper, {startRow("import", "node4", now(-1500))});

    const std::string artefacts = TOLV_ARTEFACT_DIR;
    browser_->open(page("/"));
    const json rows = waitForBadge("import", "lost");
    EXPECT_TRUE(rows.contains("nightly-backup")) << rows.dump();
    browser_->screenshot(artefacts + "/jobs-page.png");
    browser_->open(page("/jobs/db/nightly/nightly-backup"));
    // The progress text is no number and adds no point, so the twelve heartbeats make twelve.
    // Waiting for them keeps a half-drawn plot out of the picture.
    EXPECT_EQ(browser_->waitFor("return document.querySelectorAll('svg.plot circle.point').length;",
                                [](const json& n) { return n == 12; }),
              12);
    browser_->screenshot(artefacts + "/job-page.png");
    for (const char* name : {"/jobs-page.png", "/job-page.png"}) {
        std::ifstream file(artefacts + name, std::ios::binary);
        // The buffer starts as eight zero bytes, so a missing or too short file fails the
        // comparison with the PNG signature instead of passing unnoticed.
        std::string magic(8, '\0');
        file.read(magic.data(), 8);
        EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n") << name;
    }
}

} // namespace
} // namespace tolv::test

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


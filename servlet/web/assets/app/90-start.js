  const pagesByName = { jobs: jobsPage, job: jobPage, name: namePage, producers: producersPage };
  const start = pagesByName[document.body.dataset.page];
  if (start) start();
  setInterval(tick, 1000);
})();

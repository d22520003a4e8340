// The unit page keeps itself up to date: every 2 s it asks the server for
// the page's live parts, rendered as the page was, and puts each in place
// of its old self; the plots follow when a cycle completed, at most every
// 30 s.
(function () {
  var id = document.body.dataset.unit, span = document.body.dataset.span;
  var seen = null, shown = null, plotted = Date.now();
  function plots() {
    var p = document.getElementById('plots');
    if (!p) return;
    fetch('/unit/' + id + '/plots?span=' + span)
      .then(function (r) { return r.ok ? r.text() : null; })
      .then(function (t) { if (t) p.innerHTML = t; })
      .catch(function () {});
  }
  function show(html) {
    var fetched = document.createElement('template');
    fetched.innerHTML = html;
    var cycle = null;
    fetched.content.querySelectorAll('[data-live]').forEach(function (part) {
      var old = document.getElementById(part.id);
      if (old) old.replaceWith(part);
      if (part.dataset.cycle !== undefined) cycle = part.dataset.cycle;
    });
    if (cycle === null) return;
    document.body.dataset.updatedCycle = cycle;
    if (seen !== null && cycle !== seen && Date.now() - plotted > 30000) {
      plotted = Date.now();
      plots();
    }
    seen = cycle;
  }
  function refresh() {
    fetch('/unit/' + id + '/live')
      .then(function (r) { return r.ok ? r.text() : null; })
      .then(function (html) {
        if (html !== null && html !== shown) { shown = html; show(html); }
      })
      .catch(function () {})
      .then(function () { setTimeout(refresh, 2000); });
  }
  refresh();
})();

// JSON requests of the pages, through the page's fetch (wrapped by the
// session client, which restores an expired session). A failed request
// rejects with the server's own error text, or the caller's fallback.
(function () {
  "use strict";
  if (window.SelvaneJsonRequests) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneJsonRequests: SelvaneDomBuilders is missing");
  var text = D.text;

  // The body as JSON; a body that is not JSON reads as an empty record.
  function readJSON(response) {
    return response.json().catch(function () {
      return {};
    });
  }

  // The error text of a failed reply: the server's "error", else the
  // fallback (a text, or a function of the status), else "请求失败：<status>".
  function failureText(data, status, fallback) {
    var fromServer = text(data && data.error);
    if (fromServer) return fromServer;
    if (typeof fallback === "function") return fallback(status);
    return fallback !== undefined ? fallback : "请求失败：" + status;
  }

  // Sends a JSON body (or none, for GET) and resolves to { ok, status, data }
  // whatever the status.
  async function sendJSON(url, body, init) {
    var options = Object.assign({}, init || {});
    if (body !== undefined) {
      options.method = options.method || "POST";
      options.headers = Object.assign({ "Content-Type": "application/json" }, options.headers || {});
      options.body = JSON.stringify(body);
    }
    var response = await fetch(url, options);
    var data = await readJSON(response);
    return { ok: response.ok, status: response.status, data: data || {} };
  }

  async function expectOk(url, body, init, fallback) {
    var reply = await sendJSON(url, body, init);
    if (!reply.ok) throw new Error(failureText(reply.data, reply.status, fallback));
    return reply.data;
  }

  // GET without the browser cache; resolves to the reply's JSON.
  function getJSON(url, fallback) {
    return expectOk(url, undefined, { cache: "no-store" }, fallback);
  }

  // POST of a JSON body (an empty record when none is given).
  function postJSON(url, body, fallback) {
    return expectOk(url, body === undefined || body === null ? {} : body, undefined, fallback);
  }

  window.SelvaneJsonRequests = Object.freeze({
    readJSON: readJSON,
    failureText: failureText,
    sendJSON: sendJSON,
    getJSON: getJSON,
    postJSON: postJSON,
  });
})();

"use strict";
// Follows /api/v1/events and shows each reading.
(function () {
  const states = {
    waiting: "Aguardando",
    stale: "Sem sinal",
    closed: "Porta fechada",
    "unknown-brand": "Marca desconhecida",
  };
  function show(r) {
    document.getElementById("weight").textContent = r.weight === null ? "\u2014" : r.text;
    document.getElementById("state").textContent =
      r.state === "ok" ? (r.stable ? "Est\u00e1vel" : "Em movimento") : states[r.state] || r.state;
    document.getElementById("line").textContent = r.line;
    document.getElementById("where").textContent =
      r.computer + " \u00b7 " + r.brand + " \u00b7 COM" + r.port;
  }
  const events = new EventSource("/api/v1/events");
  events.addEventListener("weight", (e) => show(JSON.parse(e.data)));
  events.onerror = () => {
    document.getElementById("state").textContent = "Sem conex\u00e3o";
  };
})();

// A web ERP's page: follows the weight of the endpoint named by ?api= and
// records what it could read, for the browser test to look at.
"use strict";
const api = new URLSearchParams(location.search).get("api");
window.weights = [];
window.statuses = [];  // "stable negative overload net fault" of each event
window.query = null;
window.streamClosed = false;

fetch(api + "/api/v1/weight")
  .then((answer) => answer.json())
  .then(
    (reading) => { window.query = "read:" + reading.state; },
    (error) => { window.query = "refused:" + error.name; })
  .finally(() => { document.getElementById("consulta").textContent = window.query; });

const events = new EventSource(api + "/api/v1/events");
events.addEventListener("weight", (event) => {
  const reading = JSON.parse(event.data);
  window.weights.push(reading.text);
  window.statuses.push(
    [reading.stable, reading.negative, reading.overload, reading.net, reading.fault].join(" "));
  document.getElementById("peso").textContent = reading.text;
});
events.addEventListener("error", () => {
  window.streamClosed = events.readyState === EventSource.CLOSED;
  document.getElementById("eventos").textContent = window.streamClosed ? "fechado" : "reconectando";
});

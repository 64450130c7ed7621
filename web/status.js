// The status page: follows the reading through the event stream and shows it
// as the window does (three decimals after a comma, no grouping).
"use strict";

(function () {
  const STATES = {
    estavel: "Estável",
    movimento: "Em movimento",
    "sem-sinal": "Sem sinal",
    fechada: "Porta fechada",
    marca: "Marca desconhecida",
    desconectado: "Sem conexão",
  };
  const DECIMAL = /^-?\d+(\.\d+)?$/;

  const $ = (id) => document.getElementById(id);

  function situation(reading) {
    switch (reading.state) {
      case "ok":
        return reading.stable === true ? "estavel" : "movimento";
      case "closed":
        return "fechada";
      case "unknown-brand":
        return "marca";
      default:
        return "sem-sinal";
    }
  }

  // The decimal text of the weight: the text written to the hand-off file when
  // it is one, else the number's shortest round-trip text, which is the same
  // digits; never arithmetic on a binary fraction.
  function decimalText(reading) {
    const text = typeof reading.text === "string" ? reading.text.trim() : "";
    if (DECIMAL.test(text)) return text;
    if (typeof reading.weight === "number" && Number.isFinite(reading.weight)) {
      const shortest = String(reading.weight);
      if (DECIMAL.test(shortest)) return shortest;
    }
    return null;
  }

  function weightShown(reading) {
    const decimal = decimalText(reading);
    if (decimal === null) return "—";
    const point = decimal.indexOf(".");
    const whole = point < 0 ? decimal : decimal.slice(0, point);
    const fraction = point < 0 ? "" : decimal.slice(point + 1);
    return whole + "," + fraction.padEnd(3, "0");
  }

  const FAULTS = {
    length: "quadro de tamanho errado",
    "check-byte": "byte de verificação errado",
    "not-a-number": "peso não numérico",
  };

  // What the scale says of its weight, where its format tells it.
  function indicationShown(reading) {
    if (typeof reading.fault === "string") return "Quadro recusado: " + (FAULTS[reading.fault] || reading.fault);
    const said = [];
    if (reading.net === true) said.push("Líquido");
    if (reading.net === false) said.push("Bruto");
    if (reading.negative === true) said.push("Negativo");
    if (reading.overload === true) said.push("Sobrecarga");
    return said.length > 0 ? said.join(", ") : "—";
  }

  function timeShown(iso) {
    const when = new Date(iso);
    if (Number.isNaN(when.getTime())) return "—";
    return when.toLocaleTimeString("pt-BR", { hour12: false });
  }

  // The hand-off file as its last write left it: how long ago it last held
  // the weight, counted on from the reading's time, or which step of the
  // write failed on which file, and why.
  const STEPS = {
    resolve: "localizar",
    open: "abrir",
    read: "ler",
    create: "criar",
    replace: "substituir",
    "write-in-place": "gravar",
    refuse: "gravar (nome recusado)",
  };
  let handOff = null;

  function ageShown(ms) {
    if (ms < 60000) return (Math.floor(ms / 100) / 10).toFixed(1).replace(".", ",") + " s";
    if (ms < 3600000) return Math.floor(ms / 60000) + " min";
    return Math.floor(ms / 3600000) + " h";
  }

  function handOffShown() {
    const line = $("arquivo");
    if (handOff === null || typeof handOff.h !== "object" || handOff.h === null) {
      line.hidden = true;
      return;
    }
    const h = handOff.h;
    const since = Number.isFinite(handOff.at) ? Math.max(0, Date.now() - handOff.at) : 0;
    let text;
    if (h.ok === false && h.error !== null && typeof h.error === "object") {
      const e = h.error;
      text = "falha ao " + (STEPS[e.step] || e.step) + " " + (e.path || "") + ": " + (e.text || "erro") +
        " (erro " + e.errno + ")";
      if (Number.isInteger(h.ageMs)) text += "; gravado pela última vez há " + ageShown(h.ageMs + since);
    } else if (Number.isInteger(h.ageMs)) {
      text = "gravado há " + ageShown(h.ageMs + since);
    } else {
      text = "ainda não gravado";
    }
    line.textContent = "Arquivo de pesagem: " + text;
    line.dataset.situacao = h.ok === false ? "falha" : "gravado";
    line.hidden = false;
  }

  function setSituation(key) {
    $("situacao").textContent = STATES[key];
    $("situacao").dataset.situacao = key;
    $("peso").dataset.situacao = key;
  }

  function show(reading) {
    const key = situation(reading);
    const weight = weightShown(reading);
    $("peso").textContent = weight;
    setSituation(key);
    $("linha").textContent = typeof reading.line === "string" && reading.line !== "" ? reading.line : "—";
    $("computador").textContent = reading.computer || "—";
    $("balanca").textContent = reading.brand || "—";
    $("indicacao").textContent = indicationShown(reading);
    $("porta").textContent = Number.isInteger(reading.port) && reading.port > 0 ? "COM" + reading.port : "—";
    $("atualizado").textContent = timeShown(reading.time);
    document.title = weight + " · " + STATES[key] + " · Quorvel";
    handOff = { h: reading.handoff, at: Date.parse(reading.time) };
    handOffShown();
  }

  let source = null;
  let retryMs = 1000;

  function disconnected() {
    $("conexao").hidden = false;
    setSituation("desconectado");
  }

  // The browser retries a dropped stream by itself; one that it gave up on (an
  // answer that was no event stream) is opened again here, less often each time.
  function connect() {
    source = new EventSource("/api/v1/events");
    source.addEventListener("open", () => {
      retryMs = 1000;
      $("conexao").hidden = true;
    });
    source.addEventListener("weight", (event) => {
      let reading;
      try {
        reading = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (reading !== null && typeof reading === "object") show(reading);
    });
    source.addEventListener("error", () => {
      disconnected();
      if (source.readyState === EventSource.CLOSED) {
        source.close();
        setTimeout(connect, retryMs);
        retryMs = Math.min(retryMs * 2, 10000);
      }
    });
  }

  setInterval(handOffShown, 100);
  connect();
})();

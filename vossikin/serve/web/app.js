// The page of `vossikin serve`: asks the packs and shows the streamed answer, the source
// passages (matched words marked, figures inline) and recall hits. Everything from a pack
// or a question reaches the page as text nodes, never as markup.
"use strict";

const $ = (id) => document.getElementById(id);
let token = sessionStorage.getItem("vk-token") || "";
let severalPacks = false;
let current = null;  // AbortController of the running question

// A token given in the address (#token=...) is taken once and removed from it.
if (location.hash.startsWith("#token=")) {
  token = decodeURIComponent(location.hash.slice(7));
  sessionStorage.setItem("vk-token", token);
  history.replaceState(null, "", location.pathname + location.search);
}

function headers(extra) {
  const h = Object.assign({}, extra || {});
  if (token) h["Authorization"] = "Bearer " + token;
  return h;
}

async function api(path, options) {
  const response = await fetch(path, Object.assign({}, options, { headers: headers(options && options.headers) }));
  if (response.status === 401) {
    $("token-box").hidden = false;
    $("token").focus();
    throw new Error("this server needs a token");
  }
  return response;
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Words a search never counts (the realm's stop words), so they are not marked either.
const STOP = new Set(("the of a and to in is for on with that this by as are be or an at it from which was were " +
  "will shall may not any such other under section").split(" "));

// The words of a question worth marking: letters and digits, three or more, no stop word.
function questionWords(question) {
  const words = question.toLowerCase().match(/[\p{L}\p{N}_]{3,}/gu) || [];
  return Array.from(new Set(words.filter((w) => !STOP.has(w))));
}

// Text with the question's words (and what starts with them) marked, as nodes.
function marked(text, words) {
  const fragment = document.createDocumentFragment();
  if (!words.length) {
    fragment.append(text);
    return fragment;
  }
  const escaped = words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  const pattern = new RegExp("(" + escaped.join("|") + ")[\\p{L}\\p{N}_]*", "giu");
  let at = 0;
  for (const m of text.matchAll(pattern)) {
    if (m.index > at) fragment.append(text.slice(at, m.index));
    fragment.append(el("mark", "", m[0]));
    at = m.index + m[0].length;
  }
  if (at < text.length) fragment.append(text.slice(at));
  return fragment;
}

async function loadPacks() {
  try {
    const response = await api("/api/packs");
    const packs = await response.json();
    severalPacks = packs.length > 1;
    const names = packs.map((p) => (p.stats.name || p.pack) + " (" + p.stats.papers.toLocaleString("en") + " documents)");
    $("packs").textContent = names.join(" · ");
  } catch (e) {
    $("packs").textContent = e.message;
  }
}

async function showFigures(container, pack, doc) {
  const query = new URLSearchParams({ doc });
  if (pack) query.set("pack", pack);
  const response = await api("/api/figures?" + query);
  if (!response.ok) return;
  for (const id of await response.json()) {
    const figureQuery = pack ? "?pack=" + encodeURIComponent(pack) : "";
    const image = await api("/api/figure/" + encodeURIComponent(id) + figureQuery);
    if (!image.ok) continue;
    const img = el("img");
    img.alt = "Figure " + id + " of " + doc;
    img.src = URL.createObjectURL(await image.blob());
    container.append(img);
  }
}

function openPassage(entry, words) {
  $("passage-title").textContent = entry.doc;
  $("passage-pack").textContent = entry.pack ? "from " + entry.pack : "";
  const text = $("passage-text");
  text.replaceChildren(marked(entry.snippet, words));
  const figures = $("passage-figures");
  figures.replaceChildren();
  showFigures(figures, entry.pack, entry.doc).catch(() => {});
  $("passage").showModal();
  $("passage-close").focus();
}

function showPassages(passages, words) {
  const list = $("results");
  list.replaceChildren();
  $("results-title").textContent = passages.length ? "Sources" : "No matching passages";
  passages.forEach((entry, i) => {
    const item = el("li");
    const card = el("button", "card");
    card.type = "button";
    card.append(el("span", "title", "[" + (i + 1) + "] " + entry.doc));
    card.append(el("span", "meta", (entry.pack ? entry.pack + " · " : "") + "score " + entry.score));
    const text = el("span", "text");
    text.append(marked(entry.snippet, words));
    card.append(text);
    card.addEventListener("click", () => openPassage(entry, words));
    item.append(card);
    const figures = el("div", "figures");
    item.append(figures);
    showFigures(figures, entry.pack, entry.doc).catch(() => {});
    list.append(item);
  });
  $("results-box").hidden = false;
}

function showHits(hits) {
  const list = $("results");
  list.replaceChildren();
  $("results-title").textContent = hits.length ? "Verbatim matches" : "No verbatim match";
  for (const hit of hits) {
    const item = el("li", "card hit");
    item.append(el("span", "title", hit.doc));
    if (hit.pack) item.append(el("span", "meta", hit.pack));
    const text = el("span", "text");
    text.append("…" + hit.before, el("mark", "", hit.match), hit.after + "…");
    item.append(text);
    list.append(item);
  }
  $("results-box").hidden = false;
}

// Reads a text/event-stream body, calling onEvent(name, data) for each event.
async function readEvents(response, onEvent) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    let cut;
    while ((cut = buffer.indexOf("\n\n")) >= 0) {
      const block = buffer.slice(0, cut);
      buffer = buffer.slice(cut + 2);
      let name = "message", data = "";
      for (const line of block.split("\n")) {
        if (line.startsWith("event: ")) name = line.slice(7);
        else if (line.startsWith("data: ")) data += line.slice(6);
      }
      onEvent(name, JSON.parse(data));
    }
  }
}

async function ask(question, rank, signal) {
  const words = questionWords(question);
  const answer = $("answer");
  answer.replaceChildren();
  $("answer-box").hidden = false;
  $("status").textContent = "searching…";
  const search = await api("/api/search?" + new URLSearchParams({ q: question, k: "5", rank }), { signal });
  if (!search.ok) throw new Error((await search.json()).error);
  showPassages(await search.json(), words);
  $("status").textContent = "the reader is writing…";
  const response = await api("/api/ask", {
    method: "POST", signal, headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ question, rank, stream: true }),
  });
  if (!response.ok) {
    const record = await response.json();
    $("status").textContent = record.error || "no answer";
    return;
  }
  await readEvents(response, (name, data) => {
    if (name === "text") answer.append(data.text);
    if (name === "record") {
      if (data.answer !== undefined && data.answer !== null) answer.textContent = data.answer;
      $("status").textContent = data.note || (data.sources && data.sources.length ? "sources: " + data.sources.join("; ") : "");
    }
  });
}

async function recall(phrase, signal) {
  $("answer-box").hidden = true;
  const response = await api("/api/recall?" + new URLSearchParams({ q: phrase, max_hits: "20" }), { signal });
  if (!response.ok) throw new Error((await response.json()).error);
  showHits(await response.json());
}

$("ask").addEventListener("submit", async (event) => {
  event.preventDefault();
  const question = $("question").value.trim();
  if (!question) return;
  if (current) current.abort();
  current = new AbortController();
  $("status").className = "muted";
  const button = $("go");
  button.disabled = true;
  try {
    if ($("recall").checked) await recall(question, current.signal);
    else await ask(question, $("rank").value, current.signal);
  } catch (e) {
    if (e.name !== "AbortError") {
      $("answer-box").hidden = false;
      $("status").textContent = e.message;
      $("status").className = "muted error";
    }
  } finally {
    button.disabled = false;
  }
});

$("recall").addEventListener("change", () => {
  $("go").textContent = $("recall").checked ? "Recall" : "Ask";
  $("question").placeholder = $("recall").checked ? "A phrase to find verbatim…" : "Ask the packs a question…";
});

$("token-form").addEventListener("submit", (event) => {
  event.preventDefault();
  token = $("token").value.trim();
  sessionStorage.setItem("vk-token", token);
  $("token-box").hidden = true;
  loadPacks();
});

loadPacks();

"use strict";
// The dashboard page: loads one scan envelope and shows it. Every value of
// the scan, and the name from the address, is outside input: it reaches the
// page only as text (textContent, text nodes, option values), never as markup.
(function () {
  const S = window.CorvaneScan;
  const params = new URLSearchParams(window.location.search);
  const $ = (id) => document.getElementById(id);
  const PAGE_SIZE = 50;
  const HISTORY_KEY = "corvane.dashboard.history";
  const HISTORY_KEPT = 20;
  const ACCOUNTS_SHOWN = 25;
  const QUICK_WINS_SHOWN = 8;

  // An element with properties and children; strings become text nodes.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (value === undefined || value === null) continue;
      if (key === "class") node.className = value;
      else if (key === "dataset") Object.assign(node.dataset, value);
      else if (key.startsWith("aria-") || key === "role" || key === "scope") node.setAttribute(key, value);
      else node[key] = value;
    }
    for (const child of children.flat(Infinity)) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }

  const usd = new Intl.NumberFormat("en-US", { style: "currency", currency: "USD" });
  const usdWhole = new Intl.NumberFormat("en-US", { style: "currency", currency: "USD", maximumFractionDigits: 0 });
  const count = new Intl.NumberFormat("en-US");
  // An absent figure is printed as the reports print it, never as a zero.
  let notPriced = "not priced";
  // Cents as the program rounds them (an exact tie to even).
  const money = (v) => (S.isNumber(v) ? usd.format(S.pyRound(v, 2)) : notPriced);
  const moneyWhole = (v) => (S.isNumber(v) ? usdWhole.format(v) : "\u2014");
  // An amount that is a lower bound: "at least $1,234.50". A floor is not an
  // estimate, so a "~" goes; "not priced" stays as it is. Every "at least"
  // before an amount is composed here, as the reports compose theirs.
  const atLeast = (bound, amount) => (bound && amount !== notPriced ? "at least " + amount.replace(/^~/, "") : amount);
  const dash = (v) => (v === null || v === undefined || v === "" ? "\u2014" : S.printable(v));

  function when(value) {
    const t = S.text(value);
    const d = new Date(t);
    if (!t || Number.isNaN(d.getTime())) return S.printable(t) || "\u2014";
    return d.toISOString().slice(0, 16).replace("T", " ") + " UTC";
  }

  // --- loading -------------------------------------------------------------

  class ShownError extends Error {}

  function fetchScan() {
    const source = params.get("source");
    if (source !== null && window.location.protocol === "https:") {
      let url;
      try {
        url = new URL(source);
      } catch (e) {
        throw new ShownError("The scan address in \u201csource\u201d is not a valid address.");
      }
      if (url.protocol !== "https:") throw new ShownError("The scan address in \u201csource\u201d must be an https address.");
      return fetch(url.href, { credentials: "omit", referrerPolicy: "no-referrer", cache: "no-store" });
    }
    const token = params.get("token") || "";
    return fetch("demo_output.json?token=" + encodeURIComponent(token), { credentials: "same-origin", cache: "no-store" });
  }

  async function load() {
    let response;
    try {
      response = await fetchScan();
    } catch (e) {
      if (e instanceof ShownError) throw e;
      throw new ShownError("The scan could not be fetched: " + e.message);
    }
    if (response.status === 403)
      throw new ShownError(
        "The server did not hand out the scan: this address lacks the run\u2019s token. Open the address that \u201ccorvane dashboard\u201d printed.");
    if (!response.ok) throw new ShownError("The scan could not be fetched (HTTP " + response.status + ").");
    const body = await response.text();
    try {
      return JSON.parse(body);
    } catch (e) {
      throw new ShownError("The scan file is not valid JSON: " + e.message);
    }
  }

  // The figures as the reports print them (figures.json beside the scan,
  // made by "corvane dashboard"); null where the page has only the scan.
  async function loadFigures() {
    if (params.get("source") !== null || !params.has("token")) return null;
    try {
      const response = await fetch("figures.json?token=" + encodeURIComponent(params.get("token")), { credentials: "same-origin", cache: "no-store" });
      if (!response.ok) return null;
      const figures = JSON.parse(await response.text());
      return S.isObject(figures) ? figures : null;
    } catch (e) {
      return null;
    }
  }

  function showProblem(message) {
    $("loading").hidden = true;
    $("scan-view").hidden = true;
    $("problem-text").textContent = message;
    $("problem").hidden = false;
    document.body.dataset.state = "problem";
  }

  // --- summary -------------------------------------------------------------

  function renderMeta(scan, name) {
    const items = [
      ["Scan", name],
      ["Tenant", S.printable(scan.tenant_id)],
      ["Scanned", when(scan.scanned_at)],
      ["Profile", S.printable(scan.scan_profile)],
    ];
    $("scan-meta").replaceChildren(
      ...items.map(([label, value]) => el("div", { class: "meta-item" }, el("span", { class: "meta-label" }, label), el("span", { class: "meta-value" }, value))));
  }

  function card(key, label, value, sub, extraClass) {
    return el("div", { class: "card" + (extraClass ? " " + extraClass : ""), dataset: { card: key } },
      el("div", { class: "card-label" }, label),
      el("div", { class: "card-value" }, value),
      sub ? el("div", { class: "card-sub" }, sub) : null);
  }

  // `figures` are the served ones (figures.json) or, for a page that has only
  // the scan, the same computed from it: the headline counts each resource
  // once and is a lower bound for a partial scan.
  function renderCards(scan, summary, figures) {
    const partial = figures.partial === true;
    const number = (key) => (S.isNumber(figures[key]) ? figures[key] : null);
    const adjustedMonthly = number("adjusted_monthly_waste_usd");
    const adjustedAnnual = number("adjusted_annual_waste_usd");
    const discount = summary.discountFactor !== null ? " (factor " + summary.discountFactor + ")" : "";
    const cards = [
      card("monthly", "Monthly waste", atLeast(partial, money(number("monthly_waste_usd"))),
        adjustedMonthly !== null ? "After discount" + discount + ": " + atLeast(partial, money(adjustedMonthly)) : "List prices",
        "accent"),
      card("annual", "Annual waste", atLeast(partial, moneyWhole(number("annual_waste_usd"))),
        adjustedAnnual !== null ? "After discount: " + atLeast(partial, moneyWhole(adjustedAnnual)) : "Monthly \u00d7 12"),
      card("findings", "Findings", count.format(summary.findingCount),
        count.format(summary.findingCount - summary.hygiene) + " cost \u00b7 " + count.format(summary.hygiene) + " hygiene"),
      card("quick-wins", "Quick wins", count.format(summary.quickWins.length), money(summary.quickWinWaste) + " a month"),
      card("accounts", "Accounts", count.format(summary.accounts.length), summary.accounts.length === 1 ? S.printable(summary.accounts[0].id) : null),
      card("regions", "Regions", count.format(summary.regions.length), summary.regions.slice(0, 4).map(S.printable).join(", ") + (summary.regions.length > 4 ? ", \u2026" : "")),
    ];
    const share = typeof figures.spend_share_text === "string" ? figures.spend_share_text : null;
    if (share !== null)
      cards.push(card("spend", "Share of spend", atLeast(partial, share), "of the last 30 days\u2019 spend"));
    $("cards").replaceChildren(...cards);
    const overlap = typeof figures.overlap_line === "string" ? figures.overlap_line : "";
    $("overlap-line").textContent = overlap;
    $("overlap-line").hidden = !overlap;
  }

  // Every account and rule run the scan could not evaluate, with the IAM
  // action a refusal asks for when the figures name it. The account comes
  // from the figures or else from the scan's own record; older files carry
  // none for a single account's rule runs.
  function renderNotEvaluated(scan, figures) {
    const text = (v) => (typeof v === "string" ? S.printable(v) : "");
    const listed = (v) => (Array.isArray(v) ? v.filter(S.isObject) : []);
    const account = (e) => text(e.account_id) + (typeof e.account_name === "string" && e.account_name ? " (" + text(e.account_name) + ")" : "");
    const fromScan = listed(scan.failed_accounts).map((a) => ({ rule: "", region: "", account: account(a), error: text(a.error), action: "" }))
      .concat(listed(scan.failed_rules).map((r) => ({ rule: text(r.rule_id), region: text(r.region), account: account(r), error: text(r.error), action: "" })));
    const served = Array.isArray(figures.failed_runs) ? listed(figures.failed_runs) : null;
    const runs = served
      ? served.map((r, i) => {
        const own = fromScan.length === served.length ? fromScan[i] : null;
        return { rule: text(r.rule_id), region: text(r.region), account: text(r.account) || (own ? own.account : ""), error: text(r.error), action: text(r.iam_action) };
      })
      : fromScan;
    $("not-evaluated").hidden = runs.length === 0;
    // Only the program knows which IAM action each rule needs: a page without
    // its figures leaves the column out rather than show it empty.
    const actions = served !== null;
    $("failed-runs").replaceChildren(
      el("thead", null, el("tr", null, ["Rule", "Region", "Account", "Error"].concat(actions ? ["IAM action needed"] : [])
        .map((h) => el("th", { scope: "col" }, h)))),
      el("tbody", null, runs.map((r) =>
        el("tr", null, el("td", { class: "mono" }, r.rule || "Whole account"), el("td", null, dash(r.region)), el("td", { class: "mono" }, dash(r.account)),
          el("td", { class: "error-text" }, dash(r.error)), actions ? el("td", { class: "mono" }, dash(r.action)) : null))));
  }

  function bar(fraction) {
    const fill = el("span", { class: "bar-fill" });
    fill.style.width = Math.max(0, Math.min(1, fraction)) * 100 + "%";
    return el("span", { class: "bar" }, fill);
  }

  function renderQuickWins(summary) {
    $("qw-hint").textContent =
      "Cost findings of at least $" + S.QW_MIN_COST_USD + " a month with HIGH confidence and LOW blast radius, advisory rules excluded, " +
      "needing " + S.QW_EFFORT_THRESHOLD + " minutes or less (" + S.QW_DEFAULT_EFFORT + " when the scan carries no proposal).";
    const list = summary.quickWins.slice(0, QUICK_WINS_SHOWN).map((f) =>
      el("li", null, el("button", { type: "button", class: "qw", onclick: () => openDetail(f) },
        el("span", { class: "qw-id mono" }, S.printable(f.resource_id)),
        el("span", { class: "qw-rule" }, S.printable(f.rule_id) + " \u00b7 " + S.categoryLabel(f.category) +
          (summary.accountOf(f) ? " \u00b7 account " + S.printable(summary.accountOf(f)) : "")),
        el("span", { class: "qw-waste" }, money(f.estimated_monthly_waste_usd) + "/mo"))));
    if (summary.quickWins.length > QUICK_WINS_SHOWN)
      list.push(el("li", { class: "more" }, "and " + (summary.quickWins.length - QUICK_WINS_SHOWN) + " more: tick \u201cQuick wins only\u201d below"));
    if (list.length === 0) list.push(el("li", { class: "empty" }, "No quick wins in this scan."));
    $("quick-wins").replaceChildren(...list);
  }

  // A category keeps its findings' sum (a resource may sit in two), and one
  // line takes off what resources with several findings add more than once;
  // an account counts each resource once. Both tables add up to the headline,
  // and their last row says so. The category figures are the reports' own.
  function renderBreakdowns(summary, figures) {
    const partial = figures.partial === true;
    const headline = S.isNumber(figures.monthly_waste_usd) ? figures.monthly_waste_usd : null;
    const unpricedNote = (n) => (n > 0 ? ", " + count.format(n) + " " + notPriced : "");
    const amount = (v, findings, unpriced) => (findings > 0 && unpriced >= findings ? notPriced : money(v) + unpricedNote(unpriced));
    const pct = (v) => (S.isNumber(v) ? S.fixed(v, 1) + "%" : "");
    const share = (waste) => bar(headline > 0 ? (waste ?? 0) / headline : 0);

    const categories = (Array.isArray(figures.categories) ? figures.categories : []).slice()
      .sort((a, b) => b.monthly_waste_usd - a.monthly_waste_usd || b.finding_count - a.finding_count);
    const once = S.isObject(figures.counted_once) ? figures.counted_once : null;
    const pctCell = (waste, sharePct) => el("td", { class: "bar-cell" }, share(waste), " ", el("span", { class: "share-pct" }, pct(sharePct)));
    $("by-category").replaceChildren(
      el("thead", null, el("tr", null, el("th", { scope: "col" }, "Category"), el("th", { scope: "col", class: "num" }, "Findings"),
        el("th", { scope: "col", class: "num" }, "Monthly waste"), el("th", { scope: "col" }, "Share of total"))),
      el("tbody", null, categories.map((c) =>
        el("tr", null, el("td", null, S.categoryLabel(c.category)), el("td", { class: "num" }, count.format(c.finding_count)),
          el("td", { class: "num" }, atLeast(c.partial === true, amount(c.monthly_waste_usd, c.finding_count, c.unpriced_count))),
          pctCell(c.monthly_waste_usd, c.share_pct))),
      once
        ? el("tr", { class: "counted-once" }, el("td", null, S.printable(once.label)), el("td", null, ""),
          el("td", { class: "num" }, money(once.monthly_waste_usd)), el("td", { class: "bar-cell" }, el("span", { class: "share-pct" }, pct(once.share_pct))))
        : null),
      el("tfoot", null, el("tr", null, el("th", { scope: "row" }, "Total"),
        el("td", { class: "num" }, count.format(summary.findingCount)),
        el("td", { class: "num" }, atLeast(partial, money(headline)) + unpricedNote(S.isNumber(figures.unpriced_count) ? figures.unpriced_count : 0)),
        el("td", null, el("span", { class: "share-pct" }, "100.0%")))));
    $("by-priority").replaceChildren(...summary.byPriority.map((p) =>
      el("span", { class: "chip prio-" + p.label.toLowerCase() }, el("b", null, p.label), " " + count.format(p.count))));

    const totalRow = (label, span) =>
      el("tfoot", null, el("tr", null, el("th", { scope: "row", colSpan: span }, label),
        el("td", { class: "num" }, count.format(summary.findingCount)),
        el("td", { class: "num" }, count.format(S.isNumber(figures.resource_count) ? figures.resource_count : 0)),
        el("td", { class: "num" }, atLeast(partial, money(headline))), el("td", null, "")));
    const head = (...first) => el("thead", null, el("tr", null, ...first.map((h) => el("th", { scope: "col" }, h)),
      el("th", { scope: "col", class: "num" }, "Findings"), el("th", { scope: "col", class: "num" }, "Resources"),
      el("th", { scope: "col", class: "num" }, "Monthly waste"), el("th", { scope: "col" }, "Share")));
    const shown = summary.accounts.slice(0, ACCOUNTS_SHOWN);
    const rest = summary.accounts.slice(ACCOUNTS_SHOWN);
    const row = (cells) => el("tr", null, cells);
    $("by-account").replaceChildren(
      head("Account", "Name"),
      el("tbody", null, shown.map((a) => row([el("td", { class: "mono" }, S.printable(a.id)), el("td", null, dash(a.name)),
        el("td", { class: "num" }, count.format(a.count)), el("td", { class: "num" }, count.format(a.resources)),
        el("td", { class: "num" }, atLeast(a.partial, money(a.waste))), el("td", { class: "bar-cell" }, share(a.waste))])),
      rest.length
        ? row([el("td", null, "and " + count.format(rest.length) + " more accounts"), el("td", null, ""),
          el("td", { class: "num" }, count.format(rest.reduce((n, a) => n + a.count, 0))),
          el("td", { class: "num" }, count.format(rest.reduce((n, a) => n + a.resources, 0))),
          el("td", { class: "num" }, atLeast(rest.some((a) => a.partial), money(summary.wasteOfAccounts(rest.map((a) => a.id))))),
          el("td", null, "")])
        : null),
      totalRow("All accounts", 2));
  }

  function renderNarrative(narrative) {
    const body = [];
    if (typeof narrative === "string" && narrative.trim()) {
      body.push(el("p", { class: "prose" }, narrative));
    } else if (S.isObject(narrative)) {
      const part = (key, cls) => (typeof narrative[key] === "string" && narrative[key].trim() ? el("p", { class: cls || "prose" }, narrative[key]) : null);
      body.push(part("headline", "headline"), part("opening"), part("account_breakdown"), part("category_breakdown"),
        part("top_finding"), part("maturity_assessment"));
      const recs = Array.isArray(narrative.recommendations) ? narrative.recommendations.filter((r) => typeof r === "string") : [];
      if (recs.length) body.push(el("h3", null, "Recommendations"), el("ol", { class: "prose" }, recs.map((r) => el("li", null, r))));
      body.push(part("pricing_caveat", "prose caveat"));
    }
    const shown = body.filter(Boolean);
    $("narrative").hidden = shown.length === 0;
    $("narrative-body").replaceChildren(...shown);
  }

  // --- findings table ------------------------------------------------------

  const LEVEL_RANK = { HIGH: 0, MEDIUM: 1, LOW: 2 };
  const COLUMNS = [
    { key: "priority", label: "Priority", value: (r) => r.priorityRank, cell: (r) => el("span", { class: "chip prio-" + (r.priority || "unscored").toLowerCase() }, r.priority || "\u2014") },
    { key: "resource", label: "Resource", value: (r) => r.resource, cell: (r) => el("span", { class: "mono" }, r.resource) },
    { key: "rule", label: "Rule", value: (r) => r.rule },
    { key: "category", label: "Category", value: (r) => r.categoryLabel },
    { key: "account", label: "Account", value: (r) => r.account, cell: (r) => el("span", { class: "mono" }, r.account) },
    { key: "region", label: "Region", value: (r) => r.region },
    { key: "confidence", label: "Confidence", value: (r) => r.confidenceRank, cell: (r) => el("span", { class: "level level-" + r.confidence.toLowerCase() }, r.confidence) },
    { key: "blast", label: "Blast radius", value: (r) => r.blastRank, cell: (r) => el("span", { class: "level blast-" + r.blast.toLowerCase() }, r.blast) },
    { key: "waste", label: "Monthly waste", numeric: true, value: (r) => (r.waste === null ? -1 : r.waste), cell: (r) => money(r.waste) },
    { key: "kind", label: "", value: (r) => (r.qw ? 0 : r.cls === "hygiene" ? 2 : 1),
      cell: (r) => (r.qw ? el("span", { class: "tag tag-qw" }, "Quick win") : r.cls === "hygiene" ? el("span", { class: "tag tag-hygiene" }, "Hygiene") : "") },
  ];

  const table = { rows: [], visible: [], sortKey: "waste", descending: true, page: 0 };

  // The account column names an account as the summary's lists do where
  // the scan spans several, else by its id.
  function makeRows(findings, summary) {
    return findings.map((f, i) => {
      const confidence = S.printable(f.confidence).toUpperCase();
      const blast = S.printable(f.blast_radius).toUpperCase();
      const priority = typeof f.priority_label === "string" ? S.printable(f.priority_label) : "";
      const tags = S.isObject(f.tags) ? Object.entries(f.tags).map(([k, v]) => k + "=" + S.text(v)) : [];
      const row = {
        f, i,
        qw: S.isQuickWin(f),
        cls: S.findingClass(f),
        waste: S.isNumber(f.estimated_monthly_waste_usd) ? f.estimated_monthly_waste_usd : null,
        priority,
        priorityRank: /^P[1-4]$/.test(priority) ? Number(priority[1]) : 9,
        resource: S.printable(f.resource_id),
        rule: S.printable(f.rule_id),
        category: S.text(f.category),
        categoryLabel: S.categoryLabel(f.category),
        account: S.printable(summary.accountOf(f) || f.account_id),
        region: S.printable(f.region),
        confidence,
        confidenceRank: confidence in LEVEL_RANK ? LEVEL_RANK[confidence] : 3,
        blast,
        blastRank: blast in LEVEL_RANK ? LEVEL_RANK[blast] : 3,
      };
      row.search = [row.resource, row.rule, row.account, S.text(f.account_id), S.text(f.account_name), row.region, S.text(f.resource_type),
        row.categoryLabel, ...tags].join("\n").toLowerCase();
      return row;
    });
  }

  function fillSelect(id, values, labelOf) {
    const select = $(id);
    select.replaceChildren(el("option", { value: "" }, "All"),
      ...values.map((v) => el("option", { value: v }, labelOf ? labelOf(v) : v)));
  }

  function distinct(pick) {
    return [...new Set(table.rows.map(pick))].filter((v) => v !== "").sort();
  }

  function setUpFilters() {
    fillSelect("f-category", distinct((r) => r.category), S.categoryLabel);
    fillSelect("f-priority", distinct((r) => r.priority).concat(table.rows.some((r) => !r.priority) ? ["(none)"] : []));
    fillSelect("f-confidence", S.LEVELS.filter((l) => table.rows.some((r) => r.confidence === l)));
    fillSelect("f-account", distinct((r) => r.account));
    fillSelect("f-region", distinct((r) => r.region));
    fillSelect("f-rule", distinct((r) => r.rule));
    for (const id of ["f-category", "f-priority", "f-confidence", "f-account", "f-region", "f-rule", "f-quick"])
      $(id).addEventListener("change", applyFilters);
    $("f-text").addEventListener("input", applyFilters);
    $("filters").addEventListener("submit", (e) => e.preventDefault());
    $("f-reset").addEventListener("click", () => {
      $("filters").reset();
      applyFilters();
    });
    $("page-prev").addEventListener("click", () => turnPage(-1));
    $("page-next").addEventListener("click", () => turnPage(1));
  }

  function applyFilters() {
    const want = (id) => $(id).value;
    const category = want("f-category"), priority = want("f-priority"), confidence = want("f-confidence");
    const account = want("f-account"), region = want("f-region"), rule = want("f-rule");
    const quick = $("f-quick").checked;
    const query = $("f-text").value.trim().toLowerCase();
    table.visible = table.rows.filter((r) =>
      (!category || r.category === category) &&
      (!priority || (priority === "(none)" ? !r.priority : r.priority === priority)) &&
      (!confidence || r.confidence === confidence) &&
      (!account || r.account === account) &&
      (!region || r.region === region) &&
      (!rule || r.rule === rule) &&
      (!quick || r.qw) &&
      (!query || r.search.includes(query)));
    sortVisible();
    table.page = 0;
    renderTable();
  }

  function sortVisible() {
    const column = COLUMNS.find((c) => c.key === table.sortKey);
    const sign = table.descending ? -1 : 1;
    table.visible.sort((a, b) => {
      const x = column.value(a), y = column.value(b);
      if (x < y) return -sign;
      if (x > y) return sign;
      return a.i - b.i;
    });
  }

  function sortBy(key) {
    if (table.sortKey === key) table.descending = !table.descending;
    else {
      table.sortKey = key;
      table.descending = key === "waste";
    }
    sortVisible();
    table.page = 0;
    renderTable();
  }

  function turnPage(step) {
    const pages = Math.max(1, Math.ceil(table.visible.length / PAGE_SIZE));
    table.page = Math.max(0, Math.min(pages - 1, table.page + step));
    renderTable();
  }

  function renderHead() {
    $("findings-head").replaceChildren(...COLUMNS.map((c) => {
      const sorted = table.sortKey === c.key;
      const th = el("th", { scope: "col", class: c.numeric ? "num" : "", "aria-sort": sorted ? (table.descending ? "descending" : "ascending") : "none" });
      if (c.label) th.append(el("button", { type: "button", class: "sort", onclick: () => sortBy(c.key) }, c.label, sorted ? (table.descending ? " \u25be" : " \u25b4") : ""));
      return th;
    }));
  }

  function renderTable() {
    renderHead();
    const start = table.page * PAGE_SIZE;
    const rows = table.visible.slice(start, start + PAGE_SIZE).map((r) => {
      const tr = el("tr", { tabIndex: 0, class: r.cls === "hygiene" ? "hygiene" : "", dataset: { index: String(r.i) } },
        COLUMNS.map((c) => el("td", { class: "col-" + c.key + (c.numeric ? " num" : "") }, c.cell ? c.cell(r) : c.value(r))));
      tr.addEventListener("click", () => openDetail(r.f));
      tr.addEventListener("keydown", (e) => {
        if (e.key === "Enter") openDetail(r.f);
      });
      return tr;
    });
    if (rows.length === 0)
      rows.push(el("tr", null, el("td", { colSpan: COLUMNS.length, class: "empty" }, table.rows.length ? "No finding matches these filters." : "This scan has no findings.")));
    $("findings-body").replaceChildren(...rows);
    const total = table.visible.length;
    $("page-info").textContent = total
      ? "Showing " + count.format(start + 1) + "\u2013" + count.format(Math.min(start + PAGE_SIZE, total)) + " of " + count.format(total) +
        (total !== table.rows.length ? " (filtered from " + count.format(table.rows.length) + ")" : "")
      : "";
    $("page-prev").disabled = table.page === 0;
    $("page-next").disabled = start + PAGE_SIZE >= total;
  }

  // --- one finding ---------------------------------------------------------

  function facts(pairs) {
    return el("dl", { class: "facts" }, pairs.filter(Boolean).map(([k, v]) => [el("dt", null, k), el("dd", null, v)]));
  }

  function valueNode(value) {
    if (typeof value === "string") return S.printable(value) === value ? value : el("pre", { class: "value" }, value);
    if (value !== null && typeof value === "object") return el("pre", { class: "value" }, JSON.stringify(value, null, 2));
    return JSON.stringify(value);
  }

  // `asWords`: keys are the program's own (evidence) and read as words, the
  // key itself kept as the cell's title; tag keys are the user's and stay.
  function keyValueTable(object, empty, asWords) {
    const entries = S.isObject(object) ? Object.entries(object) : [];
    if (entries.length === 0) return el("p", { class: "hint" }, empty);
    const head = (k) => (asWords ? el("th", { scope: "row", title: S.printable(k) }, S.keyWords(k)) : el("th", { scope: "row" }, k));
    return el("table", { class: "kv" }, el("tbody", null, entries.map(([k, v]) => el("tr", null, head(k), el("td", null, valueNode(v))))));
  }

  async function copyText(text, button) {
    try {
      await navigator.clipboard.writeText(text);
      button.textContent = "Copied";
    } catch (e) {
      button.textContent = "Select and copy";
    }
    setTimeout(() => (button.textContent = "Copy"), 1500);
  }

  function artifact(label, text) {
    const button = el("button", { type: "button", class: "copy" }, "Copy");
    button.addEventListener("click", () => copyText(text, button));
    return el("div", { class: "artifact" }, el("div", { class: "artifact-head" }, el("h4", null, label), button), el("pre", { class: "code" }, text));
  }

  function remediationBlock(f, qw) {
    const r = f.remediation;
    if (!S.isObject(r))
      return [el("p", { class: "hint" }, "This scan carries no remediation proposal for the finding" +
        (qw ? "; as a quick win it counts the usual " + S.QW_DEFAULT_EFFORT + "-minute effort" : "") +
        ". \u201ccorvane remediate\u201d writes the proposals of a saved scan.")];
    const list = (items) => (Array.isArray(items) && items.length ? el("ol", null, items.map((i) => el("li", null, S.text(i)))) : el("p", { class: "hint" }, "None given."));
    const yes = (v) => (v === true ? "Yes" : v === false ? "No" : "\u2014");
    const out = [];
    const artifacts = [["Bash script", r.cli_script], ["Terraform", r.terraform], ["OpenOps workflow", r.openops]]
      .filter(([, t]) => typeof t === "string" && t);
    // Without a script the stored "This script will ..." explanation would
    // promise what the finding does not carry: the advisory note stands instead.
    const promisesScript = typeof r.explanation === "string" && r.explanation.startsWith("This script will ");
    if (typeof r.explanation === "string" && r.explanation && (artifacts.length || !promisesScript))
      out.push(el("p", { class: "explanation" }, r.explanation));
    else if (!artifacts.length)
      out.push(el("p", { class: "explanation" }, "An advisory: no script or template comes with it. Review the finding and act through your AWS console or FinOps workflow."));
    out.push(facts([
      ["Risk", dash(r.risk_summary)],
      ["Effort", S.isNumber(r.estimated_effort_minutes) ? r.estimated_effort_minutes + " minutes" : "\u2014"],
      ["Reversible", yes(r.reversible)],
      ["Safe to automate", yes(r.safe_to_automate)],
      ["Needs approval", yes(r.requires_approval)],
    ]));
    out.push(el("h4", null, "Before you start"), list(r.preconditions), el("h4", null, "To roll back"), list(r.rollback_steps));
    if (artifacts.length) out.push(...artifacts.map(([label, t]) => artifact(label, t)));
    return out;
  }

  function openDetail(f) {
    const evidence = S.isObject(f.evidence) ? f.evidence : {};
    const reason = typeof evidence.blast_radius_reason === "string" ? evidence.blast_radius_reason : "";
    const qw = S.isQuickWin(f);
    const cls = S.findingClass(f);
    $("detail-kicker").textContent = S.printable(f.rule_id) + " \u00b7 " + S.categoryLabel(f.category) + (cls === "hygiene" ? " \u00b7 Hygiene" : "");
    $("detail-title").textContent = S.printable(f.resource_id);
    const account = S.printable(f.account_id) + (typeof f.account_name === "string" && f.account_name ? " (" + S.printable(f.account_name) + ")" : "");
    $("detail-body").replaceChildren(...[
      qw ? el("p", { class: "tag tag-qw big" }, "Quick win") : null,
      cls === "hygiene" ? el("p", { class: "tag tag-hygiene big" }, "Hygiene: a cleanliness or security signal, not counted as savings") : null,
      facts([
        ["Monthly waste", money(f.estimated_monthly_waste_usd)],
        S.isNumber(f.adjusted_monthly_waste_usd) ? ["After discount", money(f.adjusted_monthly_waste_usd)] : null,
        S.isNumber(f.cumulative_waste_usd) ? ["Wasted so far", money(f.cumulative_waste_usd)] : null,
        ["Pricing", dash(f.pricing_basis)],
        ["Account", account],
        ["Region", dash(f.region)],
        ["Resource type", dash(f.resource_type)],
        ["Confidence", dash(f.confidence)],
        ["Blast radius", dash(f.blast_radius) + (reason ? " \u2014 " + S.printable(reason) : "")],
        ["Priority", dash(f.priority_label) + (S.isNumber(f.priority_score) ? " (score " + f.priority_score + ")" : "")],
        ["Drift", dash(f.drift_status)],
        ["Ownership", dash(f.ownership_signal)],
        ["Scanned", when(f.scanned_at)],
        ["Finding id", el("span", { class: "mono" }, dash(f.finding_id))],
      ]),
      el("h3", null, "Remediation proposal"),
      remediationBlock(f, qw),
      el("h3", null, "Evidence"),
      keyValueTable(evidence, "No evidence recorded.", true),
      el("h3", null, "Tags"),
      keyValueTable(f.tags, "No tags."),
    ].flat().filter(Boolean));
    $("detail").hidden = false;
    $("detail-close").focus();
  }

  function closeDetail() {
    $("detail").hidden = true;
  }

  // --- history -------------------------------------------------------------

  function readHistory() {
    try {
      const stored = JSON.parse(window.localStorage.getItem(HISTORY_KEY) || "[]");
      return Array.isArray(stored) ? stored.filter(S.isObject) : [];
    } catch (e) {
      return [];
    }
  }

  function remember(scan, name, summary, figures) {
    const entry = {
      name, tenant: S.text(scan.tenant_id), scanned_at: S.text(scan.scanned_at),
      findings: summary.findingCount,
      monthly: S.isNumber(figures.monthly_waste_usd) ? figures.monthly_waste_usd : null, partial: figures.partial === true,
      opened_at: new Date().toISOString(),
    };
    const kept = readHistory().filter((h) => !(h.name === entry.name && h.scanned_at === entry.scanned_at && h.tenant === entry.tenant));
    try {
      window.localStorage.setItem(HISTORY_KEY, JSON.stringify([entry, ...kept].slice(0, HISTORY_KEPT)));
    } catch (e) {
      // Storage refused (private mode, quota): the history stays as it was.
    }
  }

  function renderHistory() {
    const entries = readHistory();
    $("history").replaceChildren(entries.length
      ? el("tbody", null,
        el("tr", null, ["Scan", "Tenant", "Scanned", "Findings", "Monthly waste", "Opened"].map((h) => el("th", { scope: "col" }, h))),
        entries.map((h) => el("tr", null, el("td", null, dash(h.name)), el("td", null, dash(h.tenant)), el("td", null, when(h.scanned_at)),
          el("td", { class: "num" }, S.isNumber(h.findings) ? count.format(h.findings) : "\u2014"), el("td", { class: "num" }, atLeast(h.partial === true, money(h.monthly))),
          el("td", null, when(h.opened_at)))))
      : el("tbody", null, el("tr", null, el("td", { class: "hint" }, "No scans opened here yet."))));
    $("history-clear").hidden = entries.length === 0;
  }

  // --- start ---------------------------------------------------------------

  function scanName() {
    const given = params.get("name");
    if (given) return S.printable(given);
    const source = params.get("source");
    if (source) {
      try {
        const last = new URL(source).pathname.split("/").pop();
        if (last) return S.printable(decodeURIComponent(last));
      } catch (e) {
        // fall through
      }
    }
    return "scan";
  }

  async function start() {
    $("detail-close").addEventListener("click", closeDetail);
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape") closeDetail();
    });
    $("history-clear").addEventListener("click", () => {
      try {
        window.localStorage.removeItem(HISTORY_KEY);
      } catch (e) {
        // nothing stored to clear
      }
      renderHistory();
    });
    renderHistory();

    let scan;
    try {
      if (params.get("source") === null && !params.has("token") && window.location.protocol === "https:")
        throw new ShownError("No scan to show: open this page with ?source= and the https address of a scan file.");
      scan = await load();
    } catch (e) {
      showProblem(e instanceof ShownError ? e.message : "The scan could not be loaded: " + e.message);
      return;
    }
    const problem = S.envelopeProblem(scan);
    if (problem) {
      showProblem(problem);
      return;
    }
    // Without the served figures (a hosted page) the page computes the same from the scan.
    const figures = (await loadFigures()) || S.readerFigures(scan);
    if (typeof figures.not_priced === "string") notPriced = figures.not_priced;
    const name = scanName();
    const findings = scan.findings;
    const summary = S.summarize(scan, findings);
    renderMeta(scan, name);
    const notice = S.partialNotice(scan);
    $("partial-banner").hidden = !notice;
    $("partial-banner").textContent = notice;
    renderCards(scan, summary, figures);
    renderNotEvaluated(scan, figures);
    renderQuickWins(summary);
    renderBreakdowns(summary, figures);
    renderNarrative(scan.narrative);
    table.rows = makeRows(findings, summary);
    setUpFilters();
    table.visible = table.rows.slice();
    sortVisible();
    renderTable();
    remember(scan, name, summary, figures);
    renderHistory();
    $("loading").hidden = true;
    $("scan-view").hidden = false;
    document.body.dataset.state = "ready";
  }

  start().catch((e) => showProblem("The page failed: " + e.message));
})();

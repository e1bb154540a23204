"use strict";
// What the dashboard knows about a scan envelope, apart from showing it:
// the envelope check, the finding class and quick-win test (the same rules,
// constants and order as the program's own), the partial-scan notice in the
// reports' words, and the tallies the summary shows. No DOM here.
(function (root) {
  const HYGIENE_RULES_ALWAYS = new Set(["AWS-SG-001", "AWS-BEDROCK-003"]);
  const HYGIENE_COST_CEILING = 1.0;
  const ADVISORY_RULES = new Set([
    "AWS-BEDROCK-002", "AWS-BEDROCK-004", "AWS-BEDROCK-005", "AWS-CT-001", "AWS-DDB-001",
    "AWS-EC2-005", "AWS-ECS-002", "AWS-ELASTICACHE-001", "AWS-LAMBDA-003", "AWS-RDS-003",
    "AWS-RI-001", "AWS-RI-002", "AWS-RS-001", "AWS-RS-002", "AWS-S3-005",
    "AWS-SECRETS-001", "AWS-SM-004", "AWS-SP-001", "AWS-SP-002",
  ]);
  const QW_MIN_COST_USD = 5.0;
  const QW_EFFORT_THRESHOLD = 30;
  const QW_DEFAULT_EFFORT = 15;
  const REMEDIATION_DEFAULT_EFFORT = 5; // a proposal read without an effort
  const PARTIAL_NAMES_SHOWN = 3;

  // The program's one table of category names (a test keeps the two equal).
  const CATEGORY_LABELS = {
    orphaned: "Orphaned Resources",
    idle: "Idle Resources",
    overprovisioned: "Overprovisioned Resources",
    commitment_mismatch: "Commitment Mismatches",
    schedule_blindness: "Schedule-Blind Resources",
    modernization: "Modernization Opportunities",
  };
  // Short forms kept in capitals when a key is read as words.
  const KEY_ACRONYMS = new Set(["ami", "arn", "aws", "az", "cpu", "db", "ebs", "ec2", "ecs", "eip", "gb", "gib", "iops",
    "id", "ids", "ip", "kms", "mb", "nat", "rds", "ri", "s3", "sp", "ssd", "tb", "ttl", "url", "usd", "vpc"]);
  const PRIORITIES = ["P1", "P2", "P3", "P4"];
  const LEVELS = ["HIGH", "MEDIUM", "LOW"];

  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const isNumber = (v) => typeof v === "number" && Number.isFinite(v);
  const text = (v) => (typeof v === "string" ? v : v === null || v === undefined ? "" : String(v));
  const asciiUpper = (s) => text(s).replace(/[a-z]/g, (c) => c.toUpperCase());
  // Control characters of stored texts are left out where they are shown in one line.
  const printable = (s) => text(s).replace(/[\u0000-\u001f\u007f]/g, "");

  function kindOf(value) {
    if (value === null) return "null";
    if (Array.isArray(value)) return "a JSON array";
    if (typeof value === "object") return "an object";
    if (typeof value === "string") return "a JSON string";
    if (typeof value === "number") return "a JSON number";
    if (typeof value === "boolean") return "a JSON truth value";
    return typeof value;
  }

  // Why `value` cannot be shown as a scan, or "" when it can.
  function envelopeProblem(value) {
    if (!isObject(value))
      return "This file is not a Corvane scan: it holds " + kindOf(value) + ", not a scan envelope (a JSON object).";
    const required = [
      ["tenant_id", "string"],
      ["provider", "string"],
      ["regions", "array"],
      ["scan_profile", "string"],
      ["findings", "array"],
    ];
    for (const [key, kind] of required) {
      const v = value[key];
      const ok = kind === "array" ? Array.isArray(v) : typeof v === kind;
      if (!ok)
        return (
          "This scan cannot be shown: its member \u201c" + key + "\u201d is " +
          (v === undefined ? "missing" : "not " + (kind === "array" ? "a list" : "a text")) +
          ". The file may come from an older version of Corvane, or not be a scan envelope."
        );
    }
    for (let i = 0; i < value.findings.length; i++) {
      const f = value.findings[i];
      if (!isObject(f)) return "This scan cannot be shown: finding " + (i + 1) + " is not an object.";
      for (const key of ["rule_id", "category", "confidence", "blast_radius"]) {
        if (typeof f[key] !== "string")
          return (
            "This scan cannot be shown: finding " + (i + 1) + " has no text \u201c" + key +
            "\u201d. The file may come from an older version of Corvane."
          );
      }
    }
    return "";
  }

  function classifyFinding(ruleId, monthlyWaste) {
    if (HYGIENE_RULES_ALWAYS.has(ruleId)) return "hygiene";
    if (!isNumber(monthlyWaste)) return "hygiene";
    if (monthlyWaste < HYGIENE_COST_CEILING) return "hygiene";
    return "cost";
  }

  // The stored class; a finding saved without one is classed as it is made.
  function findingClass(f) {
    return typeof f.finding_class === "string" ? f.finding_class : classifyFinding(f.rule_id, f.estimated_monthly_waste_usd);
  }

  function isQuickWin(f) {
    if (findingClass(f) !== "cost") return false;
    const waste = f.estimated_monthly_waste_usd;
    if (!isNumber(waste) || !(waste >= QW_MIN_COST_USD)) return false;
    if (asciiUpper(f.confidence) !== "HIGH") return false;
    if (asciiUpper(f.blast_radius) !== "LOW") return false;
    if (ADVISORY_RULES.has(f.rule_id)) return false;
    let effort = QW_DEFAULT_EFFORT;
    if (isObject(f.remediation)) {
      effort = "estimated_effort_minutes" in f.remediation ? f.remediation.estimated_effort_minutes : REMEDIATION_DEFAULT_EFFORT;
    }
    return isNumber(effort) && effort <= QW_EFFORT_THRESHOLD;
  }

  function counted(n, noun) {
    return n + " " + noun + (n === 1 ? "" : "s");
  }
  function shortList(names) {
    let out = names.slice(0, PARTIAL_NAMES_SHOWN).join(", ");
    if (names.length > PARTIAL_NAMES_SHOWN) out += ", +" + (names.length - PARTIAL_NAMES_SHOWN) + " more";
    return out;
  }
  const listOf = (v) => (Array.isArray(v) ? v.filter(isObject) : []);

  // The reports' notice for a partial scan, or "" for a complete one.
  function partialNotice(scan) {
    const accounts = listOf(scan.failed_accounts).map((a) => {
      const name = typeof a.account_name === "string" ? printable(a.account_name) : "";
      return (typeof a.account_id === "string" ? printable(a.account_id) : "") + (name ? " (" + name + ")" : "");
    });
    const runs = listOf(scan.failed_rules).map((r) => {
      const account = typeof r.account_id === "string" ? printable(r.account_id) : "";
      const str = (k) => (typeof r[k] === "string" ? printable(r[k]) : "");
      return str("rule_id") + " in " + str("region") + (account ? " (" + account + ")" : "");
    });
    if (accounts.length === 0 && runs.length === 0) return "";
    let counts = accounts.length ? counted(accounts.length, "account") : "";
    if (runs.length) counts += (counts ? " and " : "") + counted(runs.length, "rule run");
    let notice = "Partial scan: " + counts + " could not be evaluated; the figures cover only what was evaluated.";
    if (accounts.length) notice += " Accounts not scanned: " + shortList(accounts) + ".";
    if (runs.length) notice += " Rule runs failed or incomplete: " + shortList(runs) + ".";
    return notice;
  }

  function categoryLabel(category) {
    return CATEGORY_LABELS[category] || keyWords(category);
  }

  // A snake_case (or camelCase) key as words: "avg_cpu_percent" -> "Avg CPU percent".
  function keyWords(key) {
    const words = printable(key).replace(/([a-z0-9])([A-Z])/g, "$1 $2").split(/[_\s]+/).filter(Boolean)
      .map((w) => (KEY_ACRONYMS.has(w.toLowerCase()) ? w.toUpperCase() : w.toLowerCase()));
    if (words.length === 0) return "";
    if (words[0] === words[0].toLowerCase()) words[0] = words[0].charAt(0).toUpperCase() + words[0].slice(1);
    return words.join(" ");
  }

  // `value` with `digits` decimals as printf and Python's round() give it:
  // the exact binary value rounded, an exact tie to even (0.125 -> "0.12").
  function fixed(value, digits) {
    if (!Number.isFinite(value) || Math.abs(value) >= 1e21) return String(value);
    const exact = Math.abs(value).toFixed(100);
    const point = exact.indexOf(".");
    let scaled = BigInt(exact.slice(0, point) + exact.slice(point + 1, point + 1 + digits));
    const rest = exact.slice(point + 1 + digits);
    if (rest[0] > "5" || (rest[0] === "5" && (/[1-9]/.test(rest.slice(1)) || scaled % 2n === 1n))) scaled += 1n;
    let out = scaled.toString().padStart(digits + 1, "0");
    if (digits > 0) out = out.slice(0, -digits) + "." + out.slice(-digits);
    return (value < 0 || Object.is(value, -0) ? "-" : "") + out;
  }
  const pyRound = (value, digits) => (Number.isFinite(value) ? Number(fixed(value, digits)) : value);
  function grouped(value, digits) {
    const [whole, fraction] = fixed(value, digits).split(".");
    return whole.replace(/\B(?=(\d{3})+$)/g, ",") + (fraction !== undefined ? "." + fraction : "");
  }

  // The program's sum of money: compensated, so the order of many small
  // figures does not move the cents.
  function compensatedSum(values) {
    let sum = 0;
    let compensation = 0;
    for (const x of values) {
      const t = sum + x;
      if (Math.abs(sum) >= Math.abs(x)) compensation += sum - t + x;
      else compensation += x - t + sum;
      sum = t;
    }
    if (compensation !== 0 && Number.isFinite(compensation)) sum += compensation;
    return sum;
  }

  // A resource is its account, region, type and id: a table and a cache
  // cluster that share a name are two resources.
  const resourceKey = (f) => JSON.stringify([text(f.account_id), text(f.region), text(f.resource_type), text(f.resource_id)]);

  // The findings' resources, each once, in order of first finding, at the
  // largest monthly figure among its findings (null when none has one), and
  // the totals over them: what every total a reader sees counts.
  function countOnce(findings) {
    const index = new Map();
    const resources = [];
    const larger = (kept, v) => (isNumber(v) && (kept === null || v > kept) ? v : kept);
    for (const f of findings) {
      const key = resourceKey(f);
      let r = index.get(key);
      if (!r) {
        r = { account: text(f.account_id), findings: 0, monthly: null, adjusted: null };
        index.set(key, r);
        resources.push(r);
      }
      r.findings += 1;
      r.monthly = larger(r.monthly, f.estimated_monthly_waste_usd);
      r.adjusted = larger(r.adjusted, f.adjusted_monthly_waste_usd);
    }
    // As the program adds them: over several accounts, the accounts' figures
    // each to the cent, so that the account rows add up to it to the cent.
    const monthlyOf = (list) => {
      const byAccount = new Map();
      for (const r of list.filter((x) => x.monthly !== null)) {
        if (!byAccount.has(r.account)) byAccount.set(r.account, []);
        byAccount.get(r.account).push(r.monthly);
      }
      if (byAccount.size <= 1) return byAccount.size ? compensatedSum([...byAccount.values()][0]) : 0;
      return compensatedSum([...byAccount.keys()].sort().map((a) => pyRound(compensatedSum(byAccount.get(a)), 2)));
    };
    return {
      findingCount: findings.length,
      resources,
      resourceCount: resources.length,
      sharedResourceCount: resources.filter((r) => r.findings > 1).length,
      monthly: monthlyOf(resources),
      adjusted: compensatedSum(resources.filter((r) => r.adjusted !== null).map((r) => r.adjusted)),
      priced: resources.some((r) => r.monthly !== null),
      // The resources of some accounts, each once: the accounts add up to
      // `monthly`. Null when none of them has a figure.
      ofAccounts: (ids) => {
        const own = resources.filter((r) => ids.has(r.account));
        return { resources: own.length, monthly: own.some((r) => r.monthly !== null) ? monthlyOf(own) : null };
      },
    };
  }

  // `amount` printed to `places` decimals, in units of the last place.
  const printedUnits = (amount, places) => Math.round(pyRound(amount, places) * 10 ** places);

  // Shares of `total` in percent with one decimal that add up to exactly
  // 100.0 when the amounts add up to the total: each rounded down in tenths,
  // the tenths still missing going to the largest remainders.
  function sharesPct(amounts, total) {
    if (!(total > 0)) return amounts.map((a) => a * 100);
    const raw = amounts.map((a) => (a / total) * 1000);
    const tenths = raw.map(Math.floor);
    const missing = 1000 - tenths.reduce((n, t) => n + t, 0);
    if (missing >= 0 && missing <= amounts.length) {
      const order = raw.map((_, i) => i).sort((a, b) => raw[b] - tenths[b] - (raw[a] - tenths[a]) || a - b);
      for (let i = 0; i < missing; i++) tenths[order[i]] += 1;
    } else {
      for (let i = 0; i < amounts.length; i++) tenths[i] = Math.round((amounts[i] / total) * 1000);
    }
    return tenths.map((t) => t / 10);
  }

  // The category breakdown of the reports: each category the sum of its
  // findings' figures (a resource may sit in two), then one line that takes
  // off what resources with several findings add more than once, so the
  // rows and that line add up to the headline `total`.
  // The categories whose figures are lower bounds, as the program finds them
  // without its rules: every one when an account failed or a failed rule run
  // has no finding to tell its category, else the categories of the failed
  // rules' findings. (The program's figures name each rule's category.)
  function lowerBounds(scan, findings) {
    const categories = new Set();
    if (listOf(scan.failed_accounts).length > 0) return { every: true, categories };
    for (const failed of listOf(scan.failed_rules)) {
      const own = findings.find((f) => text(f.rule_id) === text(failed.rule_id));
      if (!own) return { every: true, categories };
      categories.add(text(own.category));
    }
    return { every: false, categories };
  }

  function categoryBreakdown(findings, total, sharedResources, bounds) {
    const rows = [];
    const index = new Map();
    let unpriced = 0;
    for (const f of findings) {
      const key = text(f.category);
      let row = index.get(key);
      if (!row) {
        row = { category: key, finding_count: 0, unpriced_count: 0, figures: [] };
        index.set(key, row);
        rows.push(row);
      }
      row.finding_count += 1;
      if (isNumber(f.estimated_monthly_waste_usd)) row.figures.push(f.estimated_monthly_waste_usd);
      else {
        row.unpriced_count += 1;
        unpriced += 1;
      }
    }
    const sums = rows.map((r) => compensatedSum(r.figures));
    const shares = sharesPct(sums.concat([total - compensatedSum(sums)]), total);
    const rowsCents = sums.reduce((n, v) => n + printedUnits(v, 2), 0);
    return {
      categories: rows.map((r, i) => ({
        category: r.category, finding_count: r.finding_count, unpriced_count: r.unpriced_count,
        monthly_waste_usd: pyRound(sums[i], 2), share_pct: shares[i],
        partial: bounds.every || bounds.categories.has(r.category),
      })),
      unpriced_count: unpriced,
      counted_once: sharedResources
        ? {
          resource_count: sharedResources,
          label: counted(sharedResources, "resource") + " with several findings, counted once",
          monthly_waste_usd: (printedUnits(total, 2) - rowsCents) / 100,
          share_pct: shares[shares.length - 1],
        }
        : null,
    };
  }

  // The figures "corvane dashboard" serves beside the scan (figures.json),
  // computed from the scan itself the same way, for a page that has only the
  // scan: the headline that counts each resource once, the overlap line, the
  // spend share derived from the stored one, and whether the figures are a
  // lower bound.
  function readerFigures(scan) {
    const findings = Array.isArray(scan.findings) ? scan.findings.filter(isObject) : [];
    const once = countOnce(findings);
    // A discounted total is shown when the scan has one, or has a discount and discounted findings.
    const withAdjusted = isNumber(scan.adjusted_total_monthly_waste_usd) ||
      (isNumber(scan.discount_factor) && findings.some((f) => isNumber(f.adjusted_monthly_waste_usd)));
    let sharePct = null;
    if (isNumber(scan.spend_context_pct)) {
      // The stored share is the findings' plain sum over the spend; scaled to the resource-once total.
      const storedPct = pyRound(scan.spend_context_pct, 2);
      const storedTotal = pyRound(compensatedSum(findings.map((f) => (isNumber(f.estimated_monthly_waste_usd) ? f.estimated_monthly_waste_usd : 0))), 2);
      sharePct = pyRound(storedTotal > 0 ? storedPct * (pyRound(once.monthly, 2) / storedTotal) : storedPct, 1);
    }
    const nonEmpty = (v) => Array.isArray(v) && v.length > 0;
    const partial = nonEmpty(scan.failed_accounts) || nonEmpty(scan.failed_rules);
    return {
      finding_count: once.findingCount,
      resource_count: once.resourceCount,
      shared_resource_count: once.sharedResourceCount,
      monthly_waste_usd: pyRound(once.monthly, 2),
      annual_waste_usd: pyRound(once.monthly * 12, 2),
      adjusted_monthly_waste_usd: withAdjusted ? pyRound(once.adjusted, 2) : null,
      adjusted_annual_waste_usd: withAdjusted ? pyRound(once.adjusted * 12, 2) : null,
      spend_share_pct: sharePct,
      spend_share_text: sharePct === null ? null : grouped(sharePct, 1) + "%",
      overlap_line: once.sharedResourceCount
        ? counted(once.findingCount, "finding") + " on " + counted(once.resourceCount, "resource") + "; " +
          counted(once.sharedResourceCount, "resource") + " with several findings counted once"
        : null,
      partial,
      not_priced: "not priced",
      ...categoryBreakdown(findings, once.monthly, once.sharedResourceCount,
        partial ? lowerBounds(scan, findings) : { every: false, categories: new Set() }),
    };
  }

  // Whether an account had a failed account or rule run, so its figure is a
  // lower bound; a failed rule run that names no account counts for every account.
  function accountPartial(scan, id) {
    const named = (e) => typeof e.account_id === "string" && e.account_id !== "";
    return listOf(scan.failed_accounts).some((e) => named(e) && e.account_id === id) ||
      listOf(scan.failed_rules).some((e) => !named(e) || e.account_id === id);
  }

  // Tallies of the summary: counts by priority and class, accounts
  // with their names and waste (each resource once), quick wins.
  function summarize(scan, findings) {
    const once = countOnce(findings);
    const byPriority = new Map(PRIORITIES.map((p) => [p, 0]));
    let unscored = 0;
    let hygiene = 0;
    const quickWins = [];
    const accounts = new Map();
    const names = new Map();
    for (const a of listOf(scan.account_summaries))
      if (typeof a.account_id === "string" && typeof a.account_name === "string" && a.account_name)
        names.set(a.account_id, a.account_name);
    for (const f of findings) {
      if (typeof f.priority_label === "string" && byPriority.has(f.priority_label))
        byPriority.set(f.priority_label, byPriority.get(f.priority_label) + 1);
      else unscored += 1;
      if (findingClass(f) === "hygiene") hygiene += 1;
      if (isQuickWin(f)) quickWins.push(f);
      const id = text(f.account_id);
      const a = accounts.get(id) || { id, count: 0 };
      a.count += 1;
      accounts.set(id, a);
      if (!names.has(id) && typeof f.account_name === "string" && f.account_name) names.set(id, f.account_name);
    }
    for (const a of listOf(scan.account_summaries))
      if (typeof a.account_id === "string" && !accounts.has(a.account_id)) accounts.set(a.account_id, { id: a.account_id, count: 0 });
    for (const a of accounts.values()) {
      a.name = names.get(a.id) || "";
      const own = once.ofAccounts(new Set([a.id]));
      a.resources = own.resources;
      // An account without any figure is not priced; one without findings wastes nothing.
      a.waste = own.monthly !== null || a.count > 0 ? own.monthly : 0;
      a.partial = accountPartial(scan, a.id);
    }
    // How lists of findings name an account in a scan of several: its name
    // where the scan has one, else its id; a name two accounts share, or that
    // is another account's id, gives way to the ids, as in the reports. A scan
    // of one account names none.
    const ids = [...accounts.keys()].filter((id) => id !== "");
    const labels = new Map();
    if (ids.length > 1) {
      const uses = new Map();
      const use = (key) => uses.set(key, (uses.get(key) || 0) + 1);
      for (const id of ids) {
        use(id);
        if (names.has(id) && names.get(id) !== id) use(names.get(id));
      }
      for (const id of ids) labels.set(id, names.has(id) && uses.get(names.get(id)) === 1 ? names.get(id) : id);
    }
    return {
      findingCount: findings.length,
      discountFactor: isNumber(scan.discount_factor) ? scan.discount_factor : null,
      byPriority: [...byPriority.entries()].map(([label, count]) => ({ label, count })).concat(
        unscored ? [{ label: "Unscored", count: unscored }] : []),
      hygiene,
      quickWins: quickWins.sort((a, b) => b.estimated_monthly_waste_usd - a.estimated_monthly_waste_usd),
      quickWinWaste: countOnce(quickWins).monthly,
      accounts: [...accounts.values()].sort((a, b) => (b.waste ?? -1) - (a.waste ?? -1) || a.id.localeCompare(b.id))
        .map((a) => ({ id: a.id, name: a.name, count: a.count, resources: a.resources, waste: a.waste, partial: a.partial })),
      regions: Array.isArray(scan.regions) ? scan.regions.filter((r) => typeof r === "string") : [],
      wasteOfAccounts: (ids) => once.ofAccounts(new Set(ids)).monthly,
      accountOf: (f) => labels.get(text(f.account_id)) || "",
    };
  }

  root.CorvaneScan = {
    ADVISORY_RULES, HYGIENE_RULES_ALWAYS, PRIORITIES, LEVELS,
    envelopeProblem, classifyFinding, findingClass, isQuickWin, partialNotice, summarize, countOnce, readerFigures,
    pyRound, fixed,
    CATEGORY_LABELS, QW_MIN_COST_USD, QW_EFFORT_THRESHOLD, QW_DEFAULT_EFFORT,
    categoryLabel, keyWords, printable, isObject, isNumber, text,
  };
})(typeof window !== "undefined" ? window : globalThis);

#!/usr/bin/env python3
"""The Python reference for large scan files: the same work with the standard
library (json, hashlib, csv), writing the same bytes as scanfile_tool.

    scanfile_reference.py load <file>
    scanfile_reference.py format <json|csv|ndjson> <file> <out>

Times go to standard output as "<step>_seconds <value>".
"""
import csv
import hashlib
import json
import math
import sys
import time

COLUMNS = [
    "finding_id", "tenant_id", "cloud", "account_id", "region", "resource_id", "resource_type",
    "rule_id", "category", "confidence", "estimated_monthly_waste_usd", "adjusted_monthly_waste_usd",
    "cumulative_waste_usd", "ownership_signal", "pricing_basis", "blast_radius", "priority_label",
    "priority_score", "drift_status", "finding_hash", "scanned_at",
]


def load(path):
    """json.load plus the envelope's checksum check."""
    with open(path, "rb") as f:
        data = json.load(f)
    hashes = sorted(f["finding_hash"] for f in data["findings"])
    computed = hashlib.sha256(json.dumps(hashes, separators=(",", ":")).encode()).hexdigest()
    if computed != data["integrity_checksum"]:
        sys.exit("Integrity checksum mismatch")
    return data


def cell(value):
    if value is None:
        return ""
    if isinstance(value, float):
        return repr(value) if math.isfinite(value) else ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (str, int)):
        return value if isinstance(value, str) else str(value)
    return json.dumps(value)


def without_explanation(finding):
    remediation = finding.get("remediation")
    if not remediation or "explanation" not in remediation:
        return finding
    finding = dict(finding)
    finding["remediation"] = {k: v for k, v in remediation.items() if k != "explanation"}
    return finding


def write_json(data, out):
    json.dump(data, out, indent=2)


def write_csv(data, out):
    writer = csv.writer(out, lineterminator="\r\n")
    writer.writerow(COLUMNS)
    for finding in data["findings"]:
        writer.writerow([cell(finding.get(c)) for c in COLUMNS])


def write_ndjson(data, out):
    metadata = {"type": "metadata"}
    for key in ("tenant_id", "provider", "regions", "scan_profile", "scanned_at", "integrity_checksum",
                "finding_count", "total_monthly_waste_usd", "pricing_basis", "discount_factor"):
        metadata[key] = data[key]
    out.write(json.dumps(metadata) + "\n")
    for finding in data["findings"]:
        line = dict(without_explanation(finding))
        line["type"] = "finding"
        out.write(json.dumps(line) + "\n")
    summary = {
        "type": "summary",
        "total_findings": data["finding_count"],
        "total_monthly_waste_usd": data["total_monthly_waste_usd"],
        "total_annual_waste_usd": data["total_annual_waste_usd"],
        "failed_rules": data["failed_rules"],
        "failed_accounts": data["failed_accounts"],
        "is_partial": bool(data["failed_rules"] or data["failed_accounts"]),
    }
    out.write(json.dumps(summary) + "\n")


WRITERS = {"json": write_json, "csv": write_csv, "ndjson": write_ndjson}


def main(argv):
    if len(argv) == 3 and argv[1] == "load":
        start = time.perf_counter()
        data = load(argv[2])
        print(f"load_seconds {time.perf_counter() - start:.3f}")
        print(f"findings {len(data['findings'])}")
        return 0
    if len(argv) == 5 and argv[1] == "format" and argv[2] in WRITERS:
        start = time.perf_counter()
        data = load(argv[3])
        print(f"load_seconds {time.perf_counter() - start:.3f}")
        start = time.perf_counter()
        with open(argv[4], "w", encoding="utf-8", newline="") as out:
            WRITERS[argv[2]](data, out)
        print(f"format_seconds {time.perf_counter() - start:.3f}")
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

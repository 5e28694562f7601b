#include "server/src/charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "server/src/csv.h"

namespace regserver {
namespace {

constexpr const char* kBarColour = "#3b6ea5";
constexpr const char* kRestColour = "#dde4ec";

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string percent(int64_t part, int64_t whole) {
  if (whole <= 0) return "0%";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.0f%%", 100.0 * static_cast<double>(part) / whole);
  return buf;
}

// Vertical bars, one per day, oldest on the left; a label every 5 days.
std::string per_day_chart(const Summary& sum, int64_t today) {
  std::map<int64_t, int64_t> by_day(sum.per_day.begin(), sum.per_day.end());
  const int64_t first = today - kChartDays + 1;
  int64_t peak = 1;
  for (int64_t d = first; d <= today; ++d) peak = std::max(peak, by_day[d]);

  const double w = 720, h = 220, left = 40, bottom = 30, top = 10;
  const double slot = (w - left) / kChartDays, plot = h - bottom - top;
  std::string svg = "<svg viewBox=\"0 0 " + num(w) + " " + num(h) +
                    "\" role=\"img\" aria-label=\"Registrations per day\">";
  svg += "<line x1=\"" + num(left) + "\" y1=\"" + num(h - bottom) + "\" x2=\"" + num(w) +
         "\" y2=\"" + num(h - bottom) + "\" stroke=\"#888\"/>";
  svg += "<text x=\"" + num(left - 6) + "\" y=\"" + num(top + 10) +
         "\" text-anchor=\"end\" class=\"axis\">" + std::to_string(peak) + "</text>";
  for (int64_t d = first; d <= today; ++d) {
    const int64_t n = by_day[d];
    const double x = left + static_cast<double>(d - first) * slot;
    const double bar = plot * static_cast<double>(n) / static_cast<double>(peak);
    const std::string date = iso_time(d * 86400).substr(0, 10);
    svg += "<rect x=\"" + num(x + 1) + "\" y=\"" + num(h - bottom - bar) + "\" width=\"" +
           num(slot - 2) + "\" height=\"" + num(bar) + "\" fill=\"" + kBarColour +
           "\"><title>" + date + ": " + std::to_string(n) + "</title></rect>";
    if ((today - d) % 5 == 0)
      svg += "<text x=\"" + num(x + slot / 2) + "\" y=\"" + num(h - 10) +
             "\" text-anchor=\"middle\" class=\"axis\">" + date.substr(5) + "</text>";
  }
  return svg + "</svg>";
}

// Horizontal bars with the label on the left and the count on the right;
// past `rows` entries the rest are added up as "Other".
std::string bar_list_chart(const std::vector<std::pair<std::string, int64_t>>& items,
                           const char* title, size_t rows) {
  std::vector<std::pair<std::string, int64_t>> shown;
  int64_t other = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i < rows) shown.emplace_back(items[i].first.empty() ? "(none)" : items[i].first,
                                     items[i].second);
    else other += items[i].second;
  }
  if (other > 0) shown.emplace_back("Other", other);
  if (shown.empty()) return "<p class=\"empty\">No registrations yet.</p>";

  int64_t peak = 1;
  for (auto& [label, n] : shown) peak = std::max(peak, n);
  const double w = 460, row = 24, label_w = 170, count_w = 60;
  const double h = row * static_cast<double>(shown.size()) + 4;
  std::string svg = "<svg viewBox=\"0 0 " + num(w) + " " + num(h) +
                    "\" role=\"img\" aria-label=\"" + title + "\">";
  for (size_t i = 0; i < shown.size(); ++i) {
    const double y = row * static_cast<double>(i) + 2;
    const double bar = (w - label_w - count_w) * static_cast<double>(shown[i].second) /
                       static_cast<double>(peak);
    const std::string label = html_escape(shown[i].first);
    svg += "<text x=\"" + num(label_w - 8) + "\" y=\"" + num(y + 16) +
           "\" text-anchor=\"end\">" + label + "</text>";
    svg += "<rect x=\"" + num(label_w) + "\" y=\"" + num(y + 3) + "\" width=\"" +
           num(std::max(bar, 1.0)) + "\" height=\"" + num(row - 6) + "\" fill=\"" + kBarColour +
           "\"><title>" + label + ": " + std::to_string(shown[i].second) + "</title></rect>";
    svg += "<text x=\"" + num(label_w + bar + 6) + "\" y=\"" + num(y + 16) + "\">" +
           std::to_string(shown[i].second) + "</text>";
  }
  return svg + "</svg>";
}

// A ring filled to part/whole, with the percentage in the middle.
std::string rate_ring(const char* label, int64_t part, int64_t whole) {
  const double r = 52, c = 2 * M_PI * r;
  const double share = whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0;
  std::string svg = "<figure class=\"ring\"><svg viewBox=\"0 0 140 140\" role=\"img\" aria-label=\"";
  svg += std::string(label) + "\">";
  svg += "<circle cx=\"70\" cy=\"70\" r=\"" + num(r) + "\" fill=\"none\" stroke=\"" +
         kRestColour + "\" stroke-width=\"18\"/>";
  svg += "<circle cx=\"70\" cy=\"70\" r=\"" + num(r) + "\" fill=\"none\" stroke=\"" + kBarColour +
         "\" stroke-width=\"18\" stroke-dasharray=\"" + num(share * c) + " " + num(c) +
         "\" transform=\"rotate(-90 70 70)\"/>";
  svg += "<text x=\"70\" y=\"78\" text-anchor=\"middle\" class=\"big\">" + percent(part, whole) +
         "</text></svg><figcaption>" + label + "<br>" + std::to_string(part) + " of " +
         std::to_string(whole) + "</figcaption></figure>";
  return svg;
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += '?';
        else out += c;
    }
  }
  return out;
}

std::string render_admin_page(const Summary& sum, int64_t today, const std::string& charset) {
  std::string page =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"" + html_escape(charset) +
      "\"><title>Registrations</title><style>"
      "body{font-family:system-ui,sans-serif;margin:2em;color:#222;max-width:1100px}"
      "section{margin:1.5em 0}h2{font-size:1.1em;margin-bottom:.4em}"
      "svg{width:100%;height:auto;font-size:12px}.axis{fill:#666;font-size:10px}"
      ".big{font-size:24px;font-weight:600}.cols{display:flex;gap:2em;flex-wrap:wrap}"
      ".cols>section{flex:1 1 420px}.ring{display:inline-block;width:170px;margin:0 1em;"
      "text-align:center}.totals span{margin-right:2em}.empty{color:#888}"
      "</style></head><body><h1>Registrations</h1>";
  page += "<p class=\"totals\"><span><b>" + std::to_string(sum.registrations) +
          "</b> registrations</span><span><b>" + std::to_string(sum.resends) +
          "</b> resends received</span><span><a href=\"/admin/registrations.csv\">"
          "Download all as CSV</a></span></p>";
  page += "<section><h2>New registrations per day (last " + std::to_string(kChartDays) +
          " days, UTC)</h2>" + per_day_chart(sum, today) + "</section>";
  page += "<div class=\"cols\"><section><h2>By country</h2>" +
          bar_list_chart(sum.by_country, "Registrations by country", 15) +
          "</section><section><h2>By Windows version</h2>" +
          bar_list_chart(sum.by_os, "Registrations by Windows version", 10) + "</section></div>";
  page += "<section><h2>Opt-in rates</h2>" +
          rate_ring("Newsletter", sum.newsletter, sum.registrations) +
          rate_ring("Update notices", sum.updates, sum.registrations) + "</section>";
  page += "</body></html>\n";
  return page;
}

}  // namespace regserver

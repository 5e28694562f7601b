#pragma once
// The maker's page: figures of the stored registrations drawn as SVG charts.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/src/store.h"

namespace regserver {

// Days shown in the registrations-per-day chart, ending today.
constexpr int64_t kChartDays = 30;

// Escapes text for HTML content and attribute values: & < > " ' become
// entities, control bytes become "?"; other bytes pass unchanged (the page
// declares the stored texts' code page).
std::string html_escape(std::string_view text);

// The whole HTML page for `sum`, whose per-day figures cover the kChartDays
// days ending with `today` (Unix days). `charset` names the page's encoding.
std::string render_admin_page(const Summary& sum, int64_t today, const std::string& charset);

}  // namespace regserver

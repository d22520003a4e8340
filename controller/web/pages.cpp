#include "controller/web/pages.h"

#include <cstdio>

#include "controller/local_time.h"
#include "controller/web/history_plots.h"
#include "controller/web/html.h"
#include "controller/web/unit_view.h"

namespace controller::web {
namespace {

// The Chinese signal names need a font with their glyphs: WenQuanYi Zen Hei
// (fonts-wqy-zenhei) first, then the Noto CJK faces where they are installed.
constexpr const char* kStyle = R"(
body{font-family:"WenQuanYi Zen Hei","WenQuanYi Micro Hei","Noto Sans CJK SC","Noto Sans SC",
"Source Han Sans SC","DejaVu Sans",sans-serif;margin:0;padding:0 12px 24px;color:#1c2833;
background:#f4f6f7;line-height:1.4}
header{padding:10px 0;border-bottom:1px solid #ccd1d1;margin-bottom:12px}
header a{color:#1c2833;text-decoration:none;font-weight:bold}
h1{font-size:1.3em;margin:8px 0}h2{font-size:1.1em;margin:18px 0 6px}
table{border-collapse:collapse;background:#fff;width:100%;max-width:900px}
th,td{text-align:left;padding:4px 8px;border-bottom:1px solid #e5e8e8;vertical-align:top}
th{background:#eaeded;font-weight:600}
td.number{text-align:right;font-variant-numeric:tabular-nums}
.wide{overflow-x:auto}
.online{color:#1e8449;font-weight:bold}.offline{color:#c0392b;font-weight:bold}
.cards{display:flex;flex-wrap:wrap;gap:8px;max-width:900px}
.card{background:#fff;border:1px solid #d5dbdb;border-radius:6px;padding:6px 10px;min-width:150px;flex:1 1 150px}
.card .label{font-size:.85em;color:#566573}.card .value{font-size:1.3em;font-weight:600}
.level{font-weight:bold;color:#c0392b}
.none{color:#566573;font-style:italic}
nav.spans a{margin-right:12px}nav.spans a.current{font-weight:bold;text-decoration:none;color:#1c2833}
figure{margin:8px 0 16px;max-width:900px;background:#fff;border:1px solid #d5dbdb;border-radius:6px;padding:6px}
figcaption{font-weight:600;margin-bottom:4px}
svg.plot{width:100%;height:auto;font-family:inherit}
svg.plot .frame{fill:#fdfefe;stroke:#aab7b8}svg.plot .grid{stroke:#e5e8e8}
svg.plot .tick,svg.plot .unit{font-size:12px;fill:#2c3e50}
.legend{display:flex;flex-wrap:wrap;gap:4px 16px;font-size:.9em}
.legend i{display:inline-block;width:14px;height:4px;margin:0 6px 3px 0;vertical-align:middle}
td.time{white-space:nowrap}
table.overview{max-width:none}table.overview td{white-space:nowrap}
table.overview th{font-size:.85em}table.overview .since{font-size:.85em;color:#566573}
@media (max-width:640px){table.overview{background:none}table.overview thead{display:none}
table.overview tr{display:block;border:1px solid #d5dbdb;border-radius:6px;margin-bottom:10px;background:#fff}
table.overview td{display:flex;justify-content:space-between;gap:12px;text-align:right;white-space:normal}
table.overview td::before{content:attr(data-label);font-weight:600;text-align:left}}
svg.plot .empty{font-size:14px;fill:#566573}
)";

std::string page(const std::string& title, const std::string& body, const std::string& script = "",
                 const std::string& body_attributes = "") {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" + escape(title) + "</title><style>" + kStyle + "</style></head><body" +
         body_attributes + ">"
         "<header><a href=\"/\">kivrel-host</a></header>" + body +
         (script.empty() ? "" : "<script>" + script + "</script>") + "</body></html>\n";
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

std::string state_cell(const UnitStatus& unit) {
  return std::string("<span><span class=\"") +
         (unit.online ? "online\">online" : "offline\">offline") +
         "</span><br><span class=\"since\">since " + escape(readable_time_text(unit.since)) + "</span></span>";
}

std::string value_text(const std::vector<MainValue>& values, const std::string& label) {
  const MainValue* value = value_labelled(values, label);
  if (value == nullptr) return "-";
  return escape(value->value + (value->unit.empty() ? "" : " " + value->unit));
}

// The overview's columns after the unit and its state: main values by label.
constexpr const char* kOverviewValues[] = {"On/off", "Operating mode", "Return-air temperature",
                                           "Return-air humidity", "Supply-air temperature set point",
                                           "Humidity set point"};

// A cell with its column's heading, which the narrow layout shows beside it.
std::string cell(const std::string& heading, const std::string& html, const char* css = "") {
  return "<td data-label=\"" + escape(heading) + "\"" +
         (*css ? std::string(" class=\"") + css + "\"" : "") + ">" + html + "</td>";
}

std::string overview_row(const UnitStatus& unit) {
  const auto values = unit_values(unit);
  const std::string id = std::to_string(unit.device_id);
  std::string row = "<tr>" + cell("Unit", "<a href=\"/unit/" + id + "\">Unit&nbsp;" + id + "</a>") +
                    cell("State", state_cell(unit));
  for (const char* label : kOverviewValues) row += cell(label, value_text(values, label));
  row += cell("Active alarms", std::to_string(unit.active_alarms.size()), "number") +
         cell("Last cycle", escape(unit.last_cycle ? readable_time_text(*unit.last_cycle) : "-")) + "</tr>";
  return row;
}

std::string value_cards(const std::vector<MainValue>& values) {
  std::string cards = "<div class=\"cards\" id=\"values\">";
  for (const auto& value : values)
    cards += "<div class=\"card\"><div class=\"label\">" + escape(value.label) +
             "</div><div class=\"value\" data-label=\"" + escape(value.label) + "\">" +
             escape(value.value + (value.unit.empty() ? "" : " " + value.unit)) + "</div></div>";
  return cards + "</div>";
}

std::string alarms_table(const UnitStatus& unit) {
  std::string rows;
  for (const auto& alarm : unit.active_alarms)
    rows += "<tr><td>" + escape(alarm.name) + "</td><td class=\"level\">" +
            std::to_string(alarm.level) + "</td><td>" + escape(readable_time_text(alarm.since)) + "</td></tr>";
  if (rows.empty()) rows = "<tr><td colspan=\"3\" class=\"none\">no active alarms</td></tr>";
  return "<table><thead><tr><th>Alarm</th><th>Level</th><th>Since</th></tr></thead>"
         "<tbody id=\"alarms\">" + rows + "</tbody></table>";
}

std::string changes_table(const UnitStatus& unit) {
  std::string rows;
  for (auto change = unit.recent_alarm_changes.rbegin(); change != unit.recent_alarm_changes.rend(); ++change)
    rows += "<tr><td>" + escape(readable_time_text(change->time)) + "</td><td>" + escape(change->name) +
            "</td><td>" + (change->raised ? "raised" : "cleared") + "</td><td>" +
            escape(change->text) + "</td></tr>";
  if (rows.empty()) rows = "<tr><td colspan=\"4\" class=\"none\">none yet</td></tr>";
  return "<table><thead><tr><th>Time</th><th>Alarm</th><th>Change</th><th>Text</th></tr></thead>"
         "<tbody id=\"changes\">" + rows + "</tbody></table>";
}

std::string communication_table(const UnitStatus& unit) {
  std::string rows;
  for (auto event = unit.recent_communication.rbegin(); event != unit.recent_communication.rend(); ++event)
    rows += "<tr><td>" + escape(readable_time_text(event->time)) + "</td><td>" +
            (event->online ? "online" : "offline") + "</td><td>" + escape(event->reason) + "</td></tr>";
  if (rows.empty()) rows = "<tr><td colspan=\"3\" class=\"none\">none yet</td></tr>";
  return "<table><thead><tr><th>Time</th><th>State</th><th>Reason</th></tr></thead>"
         "<tbody id=\"communication\">" + rows + "</tbody></table>";
}

std::string scalar_text(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.isBool()) return value.asBool() ? "true" : "false";
  if (value.isDouble()) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value.asDouble());
    return text;
  }
  if (value.isNumeric()) return value.asString();
  return "-";
}

std::string snapshot_table(const Json::Value& document) {
  std::string rows;
  if (document.isObject())
    for (const auto& name : document.getMemberNames()) {
      const Json::Value& value = document[name];
      if (value.isObject()) continue;  // the alarm flags, shown as alarms
      rows += "<tr><td>" + escape(name) + "</td><td data-key=\"" + escape(name) + "\">" +
              escape(scalar_text(value)) + "</td></tr>";
    }
  if (rows.empty()) rows = "<tr><td colspan=\"2\" class=\"none\">no snapshot yet</td></tr>";
  return "<div class=\"wide\"><table><thead><tr><th>Signal</th><th>Value</th></tr></thead>"
         "<tbody id=\"snapshot\">" + rows + "</tbody></table></div>";
}

std::string span_links(unsigned device_id, const std::string& current) {
  std::string links = "<nav class=\"spans\">";
  for (const auto& span : kPlotSpans) {
    const bool here = span.name == current;
    links += "<a href=\"/unit/" + std::to_string(device_id) + "?span=" + span.name + "\"" +
             (here ? " class=\"current\"" : "") + ">" + span.title + "</a>";
  }
  return links + "</nav>";
}

// Asks for the unit after every cycle's worth of time and puts what changed
// in place; the plots follow when a cycle completed, at most every 30 s.
constexpr const char* kUnitScript = R"(
(function(){
var id=document.body.dataset.unit,span=document.body.dataset.span,seen=-1,plotted=Date.now();
function text(el,t){if(el&&el.textContent!==t)el.textContent=t;}
function when(t){return t?t.slice(0,19).replace('T',' '):'-';}
function rows(body,items,cells,empty,n){
 body.textContent='';
 if(!items.length){var r=body.insertRow(),c=r.insertCell();c.colSpan=n;c.className='none';c.textContent=empty;return;}
 items.forEach(function(it){var r=body.insertRow();cells(it).forEach(function(v,i){var c=r.insertCell();c.textContent=v;});});
}
function show(u){
 var s=document.getElementById('state');
 s.className=u.online?'online':'offline';text(s,u.online?'online':'offline');
 text(document.getElementById('since'),when(u.since));
 text(document.getElementById('last-cycle'),when(u.last_cycle));
 text(document.getElementById('duration'),u.last_cycle_seconds.toFixed(2)+' s');
 text(document.getElementById('counts'),u.cycles_completed+' completed, '+u.cycles_failed+' failed, '+u.requests_retried+' requests retried');
 text(document.getElementById('last-error'),u.last_error||'none');
 document.body.dataset.updatedCycle=u.cycles_completed;
 u.values.forEach(function(v){text(document.querySelector('#values [data-label="'+v.label+'"]'),v.text+(v.unit?' '+v.unit:''));});
 rows(document.getElementById('alarms'),u.active_alarms,function(a){return [a.name,String(a.level),when(a.since)];},'no active alarms',3);
 rows(document.getElementById('changes'),u.recent_alarm_changes.slice().reverse(),function(c){return [when(c.time),c.name,c.raised?'raised':'cleared',c.text];},'none yet',4);
 rows(document.getElementById('communication'),u.recent_communication.slice().reverse(),function(e){return [when(e.time),e.online?'online':'offline',e.reason];},'none yet',3);
 var snap=u.snapshot||{};
 document.querySelectorAll('#snapshot td[data-key]').forEach(function(td){var v=snap[td.dataset.key];
  if(v===undefined||v===null)return;text(td,typeof v==='number'&&!Number.isInteger(v)?v.toFixed(1):String(v));});
}
function plots(){var p=document.getElementById('plots');if(!p)return;
 fetch('/unit/'+id+'/plots?span='+span).then(function(r){return r.ok?r.text():null;}).then(function(t){if(t)p.innerHTML=t;}).catch(function(){});}
function poll(){
 fetch('/api/units/'+id).then(function(r){return r.json();}).then(function(u){
  if(u.cycles_completed!==seen){seen=u.cycles_completed;show(u);
   if(Date.now()-plotted>30000){plotted=Date.now();plots();}}
 }).catch(function(){}).then(function(){setTimeout(poll,2000);});
}
poll();
})();
)";

}  // namespace

std::string overview_page(const std::vector<UnitStatus>& units) {
  std::string head = "<tr><th>Unit</th><th>State</th>";
  for (const char* label : kOverviewValues) head += "<th>" + escape(label) + "</th>";
  head += "<th>Active alarms</th><th>Last cycle</th></tr>";
  std::string rows;
  for (const auto& unit : units) rows += overview_row(unit);
  return page("kivrel-host: units", "<h1>Units</h1><table class=\"overview\"><thead>" + head +
                                        "</thead><tbody>" + rows + "</tbody></table>");
}

std::string unit_page(const UnitStatus& unit, const std::string& span, const std::string& plots) {
  const std::string id = std::to_string(unit.device_id);
  std::string body =
      "<h1>Unit " + id + "</h1><p><span id=\"state\" class=\"" +
      (unit.online ? "online\">online" : "offline\">offline") + "</span> since <span id=\"since\">" +
      escape(readable_time_text(unit.since)) + "</span>; last cycle <span id=\"last-cycle\">" +
      escape(unit.last_cycle ? readable_time_text(*unit.last_cycle) : "-") + "</span> in <span id=\"duration\">" +
      seconds_text(unit.last_cycle_seconds) + " s</span></p>"
      "<p>Cycles: <span id=\"counts\">" + std::to_string(unit.cycles_completed) + " completed, " +
      std::to_string(unit.cycles_failed) + " failed, " + std::to_string(unit.requests_retried) +
      " requests retried</span>; last error: <span id=\"last-error\">" +
      escape(unit.last_error.empty() ? "none" : unit.last_error) + "</span></p>" +
      value_cards(unit_values(unit)) + "<h2>Active alarms</h2>" + alarms_table(unit);
  if (!plots.empty())
    body += "<h2>History</h2>" + span_links(unit.device_id, plot_span(span).name) +
            "<div id=\"plots\">" + plots + "</div>";
  body += "<h2>Alarm changes</h2>" + changes_table(unit) + "<h2>Communication</h2>" +
          communication_table(unit) + "<h2>Snapshot</h2>" + snapshot_table(snapshot_document(unit));
  return page("kivrel-host: unit " + id, body, kUnitScript,
              " data-unit=\"" + id + "\" data-span=\"" + plot_span(span).name + "\"");
}

std::string not_found_page(const std::string& what) {
  return page("kivrel-host: not found", "<h1>Not found</h1><p>" + escape(what) + "</p>");
}

}  // namespace controller::web

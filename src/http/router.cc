/*
 * Keeps a table of routes and looks a request up in it by linear scan, so the route added first
 * wins. Find cuts the path with the same SplitPath that Add used on the pattern, then compares
 * segment by segment through Matches. Paths that match under other methods only build up the Allow
 * list.
 */
#include "http/router.h"

namespace zelvar::http {
namespace {

// "/a/b" → {"a", "b"}; "/a/" → {"a", ""}; a path without a leading '/'
// gives no segments at all (it matches nothing).
bool SplitPath(std::string_view path, std::vector<std::string_view>* out) {
  out->clear();
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      // For "/a/", start is 3 here, equal to the size, so substr gives the empty last segment
      // instead of throwing.
      out->push_back(path.substr(start));
      return true;
    }
    out->push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool Matches(const Route& route, const std::vector<std::string_view>& segments,
             std::vector<std::pair<std::string, std::string>>* params) {
  if (route.segments.size() != segments.size()) return false;
  // A route that fails midway leaves its captures behind; clearing keeps them out of the next
  // match.
  params->clear();
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (!want.empty() && want[0] == ':') {
      if (segments[i].empty()) return false;
      params->emplace_back(want.substr(1), std::string(segments[i]));
    } else if (want != segments[i]) {
      return false;
    }
  }
  return true;
}

// Appends `method` to a list of the form "GET, DELETE" unless it is there.
void AddMethod(std::string_view method, std::string* list) {
  std::string_view rest = *list;
  while (!rest.empty()) {
    const size_t comma = rest.find(", ");
    // Whole entries are compared, so "GE" is not taken as present in "GET, DELETE".
    if (rest.substr(0, comma) == method) return;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  if (!list->empty()) list->append(", ");
  list->append(method);
}

}  // namespace

void Router::Add(std::string method, std::string_view pattern, Handler handler,
                 Dispatch dispatch, Access access) {
  std::vector<std::string_view> parts;
  SplitPath(pattern, &parts);
  Route route;
  route.method = std::move(method);
  // Copies the views into strings, so the pattern need not outlive the call.
  route.segments.assign(parts.begin(), parts.end());
  route.handler = std::move(handler);
  route.dispatch = dispatch;
  route.access = access;
  routes_.push_back(std::move(route));
}

void Router::Add(std::string method, std::string_view pattern, DeferredHandler handler) {
  Add(std::move(method), pattern, Handler(), Dispatch::kDeferred);
  routes_.back().deferred = std::move(handler);
}

RouteMatch Router::Find(std::string_view method, std::string_view path) const {
  RouteMatch match;
  match.status = 404;
  std::vector<std::string_view> segments;
  if (!SplitPath(path, &segments)) return match;
  std::vector<std::pair<std::string, std::string>> params;
  for (const Route& route : routes_) {
    if (!Matches(route, segments, &params)) continue;
    if (route.method == method) {
      // Points into routes_: a later Add may reallocate the vector and leave it dangling.
      match.route = &route;
      match.status = 0;
      match.params = std::move(params);
      // Earlier routes may have matched the path under other methods.
      match.allow.clear();
      return match;
    }
    match.status = 405;
    AddMethod(route.method, &match.allow);
  }
  return match;
}

}  // namespace zelvar::http

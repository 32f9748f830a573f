#include "triangulation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace orvel_core::triangulation {

namespace {

constexpr int32_t kNone = -1;
// Rings above this size find the points inside a candidate ear through a z-order index.
constexpr std::size_t kHashThreshold = 80;

struct Node {
  uint32_t index = 0;  // into the ring
  double x = 0.0;
  double y = 0.0;
  int32_t prev = kNone;
  int32_t next = kNone;
  uint32_t z = 0;
  bool removed = false;
};

// The ring is kept counter-clockwise (y up): a convex corner turns left, cross > 0.
class EarClipper {
 public:
  explicit EarClipper(std::span<const curve_and_polygon_utils::PointF32> ring) {
    nodes_.reserve(ring.size() + ring.size() / 2 + 8);
    double area2 = 0.0;
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
      area2 += double{ring[j].x} * ring[i].y - double{ring[i].x} * ring[j].y;
    }
    int32_t last = kNone;
    const auto push = [&](std::size_t i) {
      last = insert(static_cast<uint32_t>(i), ring[i].x, ring[i].y, last);
    };
    if (area2 > 0.0) {
      for (std::size_t i = 0; i < ring.size(); ++i) push(i);
    } else {
      for (std::size_t i = ring.size(); i-- > 0;) push(i);
    }
    if (last != kNone && equal(last, nodes_[last].next)) {
      const int32_t next = nodes_[last].next;
      remove(last);
      last = next;
    }
    start_ = last;

    if (ring.size() > kHashThreshold) {
      double min_x = nodes_[0].x, min_y = nodes_[0].y, max_x = min_x, max_y = min_y;
      for (const Node& n : nodes_) {
        min_x = std::min(min_x, n.x);
        min_y = std::min(min_y, n.y);
        max_x = std::max(max_x, n.x);
        max_y = std::max(max_y, n.y);
      }
      const double extent = std::max(max_x - min_x, max_y - min_y);
      if (extent > 0.0 && std::isfinite(extent)) {
        min_x_ = min_x;
        min_y_ = min_y;
        inv_size_ = 32767.0 / extent;
      }
    }
  }

  std::vector<uint32_t> run() {
    if (start_ == kNone || nodes_[start_].next == nodes_[start_].prev) return {};
    triangles_.reserve(3 * nodes_.size());
    // Work items instead of recursion: a split ring may be split again, as deep as the ring
    // is long.
    std::vector<std::pair<int32_t, int>> work{{start_, 0}};
    while (!work.empty()) {
      const auto [ear, pass] = work.back();
      work.pop_back();
      clip(ear, pass, work);
    }
    return std::move(triangles_);
  }

 private:
  // ----- list -----

  int32_t insert(uint32_t index, double x, double y, int32_t last) {
    const auto id = static_cast<int32_t>(nodes_.size());
    Node n;
    n.index = index;
    n.x = x;
    n.y = y;
    nodes_.push_back(n);
    if (last == kNone) {
      nodes_[id].prev = id;
      nodes_[id].next = id;
    } else {
      const int32_t after = nodes_[last].next;
      nodes_[id].next = after;
      nodes_[id].prev = last;
      nodes_[after].prev = id;
      nodes_[last].next = id;
    }
    return id;
  }

  void remove(int32_t p) {
    Node& n = nodes_[p];
    nodes_[n.next].prev = n.prev;
    nodes_[n.prev].next = n.next;
    n.removed = true;
  }

  const Node& at(int32_t p) const { return nodes_[p]; }
  int32_t next(int32_t p) const { return nodes_[p].next; }
  int32_t prev(int32_t p) const { return nodes_[p].prev; }

  bool equal(int32_t a, int32_t b) const {
    return nodes_[a].x == nodes_[b].x && nodes_[a].y == nodes_[b].y;
  }

  // Twice the signed area of (p, q, r): positive for a left turn.
  double cross(int32_t p, int32_t q, int32_t r) const {
    const Node &a = nodes_[p], &b = nodes_[q], &c = nodes_[r];
    return (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
  }

  static bool in_triangle(const Node& a, const Node& b, const Node& c, double px, double py) {
    return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x) >= 0.0 &&
           (c.x - b.x) * (py - b.y) - (c.y - b.y) * (px - b.x) >= 0.0 &&
           (a.x - c.x) * (py - c.y) - (a.y - c.y) * (px - c.x) >= 0.0;
  }

  // ----- z-order index -----

  // A coordinate on the 15-bit grid of the index.
  uint32_t grid(double v, double min) const {
    return static_cast<uint32_t>(std::clamp((v - min) * inv_size_, 0.0, 32767.0));
  }

  static uint32_t spread(uint32_t u) {
    u = (u | (u << 8)) & 0x00FF00FFu;
    u = (u | (u << 4)) & 0x0F0F0F0Fu;
    u = (u | (u << 2)) & 0x33333333u;
    u = (u | (u << 1)) & 0x55555555u;
    return u;
  }

  uint32_t z_order(double x, double y) const {
    return spread(grid(x, min_x_)) | (spread(grid(y, min_y_)) << 1);
  }

  // The smallest z-value above `z` whose grid cell lies in the box of the corners `lo` and
  // `hi`, or 0 when there is none; x takes the even bits, y the odd ones.
  static uint32_t next_z_in_box(uint32_t z, uint32_t lo, uint32_t hi) {
    uint32_t best = 0;
    for (int bit = 31; bit >= 0; --bit) {
      const uint32_t mask = 1u << bit;
      // The lower bits of the same axis.
      const uint32_t below = (bit % 2 == 0 ? 0x55555555u : 0xAAAAAAAAu) & (mask - 1u);
      const bool v = (z & mask) != 0, l = (lo & mask) != 0, h = (hi & mask) != 0;
      if (!v && !l && h) {
        best = (lo | mask) & ~below;  // the least of the upper half
        hi = (hi & ~mask) | below;    // go on in the lower half
      } else if (!v && l && h) {
        return lo;
      } else if (v && !l && !h) {
        return best;
      } else if (v && !l && h) {
        lo = (lo | mask) & ~below;
      }
    }
    return best;
  }

  // Sorts the ring's nodes by z-value for the range queries of `is_ear_hashed`.
  void index_curve(int32_t start) {
    z_sorted_.clear();
    int32_t p = start;
    do {
      nodes_[p].z = z_order(nodes_[p].x, nodes_[p].y);
      z_sorted_.push_back(p);
      p = next(p);
    } while (p != start);
    std::sort(z_sorted_.begin(), z_sorted_.end(),
              [&](int32_t a, int32_t b) { return nodes_[a].z < nodes_[b].z; });
    z_keys_.resize(z_sorted_.size());
    for (std::size_t k = 0; k < z_sorted_.size(); ++k) z_keys_[k] = nodes_[z_sorted_[k]].z;
  }

  // ----- ears -----

  // A reflex (or straight) corner inside the candidate triangle blocks the ear.
  bool blocks(int32_t p, const Node& a, const Node& b, const Node& c) const {
    const Node& n = nodes_[p];
    if (n.x == a.x && n.y == a.y) return false;
    return in_triangle(a, b, c, n.x, n.y) && cross(prev(p), p, next(p)) <= 0.0;
  }

  bool is_ear(int32_t ear) const {
    const int32_t a = prev(ear), c = next(ear);
    if (cross(a, ear, c) <= 0.0) return false;
    const Node &na = at(a), &nb = at(ear), &nc = at(c);
    const double x0 = std::min({na.x, nb.x, nc.x}), x1 = std::max({na.x, nb.x, nc.x});
    const double y0 = std::min({na.y, nb.y, nc.y}), y1 = std::max({na.y, nb.y, nc.y});
    for (int32_t p = next(c); p != a; p = next(p)) {
      const Node& n = at(p);
      if (n.x >= x0 && n.x <= x1 && n.y >= y0 && n.y <= y1 && blocks(p, na, nb, nc)) return false;
    }
    return true;
  }

  // Visits the indexed nodes whose grid cell lies in the ear's bounding box only, jumping over
  // the runs of the z-curve that leave it (long thin ears would otherwise scan most of the ring).
  bool is_ear_hashed(int32_t ear) const {
    const int32_t a = prev(ear), c = next(ear);
    if (cross(a, ear, c) <= 0.0) return false;
    const Node &na = at(a), &nb = at(ear), &nc = at(c);
    const double x0 = std::min({na.x, nb.x, nc.x}), x1 = std::max({na.x, nb.x, nc.x});
    const double y0 = std::min({na.y, nb.y, nc.y}), y1 = std::max({na.y, nb.y, nc.y});
    const uint32_t gx0 = grid(x0, min_x_), gx1 = grid(x1, min_x_);
    const uint32_t gy0 = grid(y0, min_y_), gy1 = grid(y1, min_y_);
    const uint32_t min_z = spread(gx0) | (spread(gy0) << 1);
    const uint32_t max_z = spread(gx1) | (spread(gy1) << 1);
    auto pos = std::lower_bound(z_keys_.begin(), z_keys_.end(), min_z);
    while (pos != z_keys_.end() && *pos <= max_z) {
      const int32_t p = z_sorted_[static_cast<std::size_t>(pos - z_keys_.begin())];
      const Node& n = at(p);
      const uint32_t gx = grid(n.x, min_x_), gy = grid(n.y, min_y_);
      if (gx >= gx0 && gx <= gx1 && gy >= gy0 && gy <= gy1) {
        if (!n.removed && p != a && p != c && p != ear && n.x >= x0 && n.x <= x1 &&
            n.y >= y0 && n.y <= y1 && blocks(p, na, nb, nc)) {
          return false;
        }
        ++pos;
        continue;
      }
      const uint32_t jump = next_z_in_box(*pos, min_z, max_z);
      if (jump <= *pos) break;
      pos = std::lower_bound(pos, z_keys_.end(), jump);
    }
    return true;
  }

  // Drops repeated points and straight corners from start up to end (all of the ring when
  // end is none); the node where the walk stopped.
  int32_t filter_points(int32_t start, int32_t end = kNone) {
    if (end == kNone) end = start;
    int32_t p = start;
    bool again = false;
    do {
      again = false;
      if (equal(p, next(p)) || cross(prev(p), p, next(p)) == 0.0) {
        const int32_t back = prev(p);
        remove(p);
        p = end = back;
        if (p == next(p)) break;
        again = true;
      } else {
        p = next(p);
      }
    } while (again || p != end);
    return end;
  }

  // ----- self-intersections and splits -----

  static int sign(double v) { return (v > 0.0) - (v < 0.0); }

  bool on_segment(int32_t p, int32_t q, int32_t r) const {
    const Node &a = at(p), &b = at(q), &c = at(r);
    return b.x <= std::max(a.x, c.x) && b.x >= std::min(a.x, c.x) && b.y <= std::max(a.y, c.y) &&
           b.y >= std::min(a.y, c.y);
  }

  bool intersects(int32_t p1, int32_t q1, int32_t p2, int32_t q2) const {
    const int o1 = sign(cross(p1, q1, p2));
    const int o2 = sign(cross(p1, q1, q2));
    const int o3 = sign(cross(p2, q2, p1));
    const int o4 = sign(cross(p2, q2, q1));
    if (o1 != o2 && o3 != o4) return true;
    if (o1 == 0 && on_segment(p1, p2, q1)) return true;
    if (o2 == 0 && on_segment(p1, q2, q1)) return true;
    if (o3 == 0 && on_segment(p2, p1, q2)) return true;
    if (o4 == 0 && on_segment(p2, q1, q2)) return true;
    return false;
  }

  bool intersects_polygon(int32_t a, int32_t b) const {
    int32_t p = a;
    do {
      const int32_t q = next(p);
      const uint32_t ia = at(a).index, ib = at(b).index;
      if (at(p).index != ia && at(q).index != ia && at(p).index != ib && at(q).index != ib &&
          intersects(p, q, a, b)) {
        return true;
      }
      p = q;
    } while (p != a);
    return false;
  }

  // Whether the diagonal a-b leaves a into the ring's inside.
  bool locally_inside(int32_t a, int32_t b) const {
    return cross(prev(a), a, next(a)) > 0.0
               ? cross(a, b, next(a)) <= 0.0 && cross(a, prev(a), b) <= 0.0
               : cross(a, b, prev(a)) > 0.0 || cross(a, next(a), b) > 0.0;
  }

  bool middle_inside(int32_t a, int32_t b) const {
    const double px = (at(a).x + at(b).x) / 2.0, py = (at(a).y + at(b).y) / 2.0;
    bool inside = false;
    int32_t p = a;
    do {
      const Node &n = at(p), &m = at(next(p));
      if ((n.y > py) != (m.y > py) && m.y != n.y &&
          px < (m.x - n.x) * (py - n.y) / (m.y - n.y) + n.x) {
        inside = !inside;
      }
      p = next(p);
    } while (p != a);
    return inside;
  }

  bool valid_diagonal(int32_t a, int32_t b) const {
    if (at(next(a)).index == at(b).index || at(prev(a)).index == at(b).index) return false;
    if (intersects_polygon(a, b)) return false;
    const bool visible = locally_inside(a, b) && locally_inside(b, a) && middle_inside(a, b) &&
                         (cross(prev(a), a, prev(b)) != 0.0 || cross(a, prev(b), b) != 0.0);
    const bool touching = equal(a, b) && cross(prev(a), a, next(a)) < 0.0 &&
                          cross(prev(b), b, next(b)) < 0.0;
    return visible || touching;
  }

  // Links a to b by two new nodes, cutting the ring in two; the node of the second ring.
  int32_t split(int32_t a, int32_t b) {
    const Node na = at(a), nb = at(b);
    const int32_t a2 = insert(na.index, na.x, na.y, kNone);
    const int32_t b2 = insert(nb.index, nb.x, nb.y, kNone);
    const int32_t an = next(a), bp = prev(b);
    nodes_[a].next = b;
    nodes_[b].prev = a;
    nodes_[a2].next = an;
    nodes_[an].prev = a2;
    nodes_[b2].next = a2;
    nodes_[a2].prev = b2;
    nodes_[bp].next = b2;
    nodes_[b2].prev = bp;
    return b2;
  }

  // Clips touching self-intersections (a, p, p.next, b with crossing a-p and p.next-b).
  int32_t cure_local_intersections(int32_t start) {
    int32_t p = start;
    do {
      // Needs four distinct nodes a, p, p.next, b.
      if (next(next(p)) == prev(p) || next(p) == prev(p)) break;
      const int32_t a = prev(p), b = next(next(p));
      if (!equal(a, b) && intersects(a, p, next(p), b) && locally_inside(a, b) &&
          locally_inside(b, a)) {
        emit(a, p, b);
        remove(next(p));
        remove(p);
        p = start = b;
      }
      p = next(p);
    } while (p != start);
    return filter_points(p);
  }

  void split_ring(int32_t start, std::vector<std::pair<int32_t, int>>& work) {
    int32_t a = start;
    do {
      for (int32_t b = next(next(a)); b != prev(a); b = next(b)) {
        if (at(a).index != at(b).index && valid_diagonal(a, b)) {
          int32_t c = split(a, b);
          a = filter_points(a, next(a));
          c = filter_points(c, next(c));
          work.emplace_back(a, 0);
          work.emplace_back(c, 0);
          return;
        }
      }
      a = next(a);
    } while (a != start);
  }

  void emit(int32_t a, int32_t b, int32_t c) {
    triangles_.push_back(at(a).index);
    triangles_.push_back(at(b).index);
    triangles_.push_back(at(c).index);
  }

  // Passes: 0 plain clipping, 1 after dropping repeated and straight points, 2 after curing
  // local self-intersections; then the ring is split in two.
  void clip(int32_t ear, int pass, std::vector<std::pair<int32_t, int>>& work) {
    if (ear == kNone) return;
    const bool hashed = inv_size_ > 0.0;
    if (pass == 0 && hashed) index_curve(ear);
    int32_t stop = ear;
    while (prev(ear) != next(ear)) {
      const int32_t p = prev(ear), n = next(ear);
      if (hashed ? is_ear_hashed(ear) : is_ear(ear)) {
        emit(p, ear, n);
        remove(ear);
        ear = next(n);
        stop = ear;
        continue;
      }
      ear = n;
      if (ear == stop) {
        if (pass == 0) {
          work.emplace_back(filter_points(ear), 1);
        } else if (pass == 1) {
          work.emplace_back(cure_local_intersections(filter_points(ear)), 2);
        } else {
          split_ring(ear, work);
        }
        return;
      }
    }
  }

  std::vector<Node> nodes_;
  std::vector<uint32_t> triangles_;
  std::vector<int32_t> z_sorted_;  // the indexed ring's nodes by z-value
  std::vector<uint32_t> z_keys_;   // their z-values
  int32_t start_ = kNone;
  double min_x_ = 0.0;
  double min_y_ = 0.0;
  double inv_size_ = 0.0;  // 0: no z-order index
};

}  // namespace

std::vector<uint32_t> ear_clip(std::span<const curve_and_polygon_utils::PointF32> ring) {
  if (ring.size() < 3 || ring.size() > uint64_t{std::numeric_limits<int32_t>::max()} / 2) {
    return {};
  }
  for (const auto& p : ring) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return {};
  }
  std::vector<uint32_t> triangles = EarClipper(ring).run();
  // Each triangle removes a corner for good, so this never cuts; it keeps the bound explicit.
  const std::size_t max_values = 3 * (ring.size() - 2);
  if (triangles.size() > max_values) triangles.resize(max_values);
  return triangles;
}

}  // namespace orvel_core::triangulation

#include "cli/formatter/table_renderer.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "cli/startup/text.hpp"

namespace dz::cli {

namespace {

enum Part : size_t {
  kLeft, kRight, kTop, kBottom, kHdrLeft, kHdrLine, kHdrMid, kHdrRight, kVertical, kRowLine,
  kRowMid, kRowLeft, kRowRight, kTopMid, kBottomMid, kTopLeft, kTopRight, kBottomLeft, kBottomRight
};

std::vector<std::string_view> split_preset(std::string_view preset) {
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < preset.size();) {
    size_t len = 0;
    decode_at(preset, i, len);
    parts.push_back(preset.substr(i, len));
    i += len;
  }
  return parts;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    std::string_view piece = s.substr(start, nl - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    out.push_back(piece);
    start = nl + 1;
  }
}

size_t widest_line(std::string_view s) {
  size_t w = 0;
  for (auto line : split_lines(s)) w = std::max(w, display_width(line));
  return w;
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Content widths (side spaces excluded) of every column.
std::vector<size_t> column_widths(const TableLayout& layout, const std::vector<size_t>& natural) {
  size_t n = natural.size();
  std::vector<size_t> width(n);
  std::vector<bool> fixed(n, false);
  for (size_t i = 0; i < n; ++i) {
    width[i] = std::max<size_t>(natural[i], 1);
    if (i < layout.widths.size() && layout.widths[i] != 0) {
      uint64_t w = std::min<uint64_t>(layout.widths[i], 65535);
      width[i] = w > 2 ? static_cast<size_t>(w - 2) : 1;
      fixed[i] = true;
    }
  }
  if (!layout.max_width) return width;
  size_t total = n + 1;
  for (size_t i = 0; i < n; ++i) total += width[i] + 2;
  if (total <= *layout.max_width) return width;
  // Share what the fixed columns and the borders leave among the free ones:
  // a column narrower than its share keeps its width, the rest split the
  // remainder evenly.
  size_t avail = *layout.max_width > n + 1 ? *layout.max_width - (n + 1) : 0;
  std::vector<size_t> free_cols;
  for (size_t i = 0; i < n; ++i) {
    if (fixed[i]) avail = avail > width[i] + 2 ? avail - (width[i] + 2) : 0;
    else free_cols.push_back(i);
  }
  std::sort(free_cols.begin(), free_cols.end(), [&](size_t a, size_t b) { return width[a] < width[b]; });
  size_t left = free_cols.size();
  for (size_t k = 0; k < free_cols.size(); ++k) {
    size_t share = left ? avail / left : 0;
    size_t i = free_cols[k];
    if (width[i] + 2 <= share) {
      avail -= width[i] + 2;
      --left;
      continue;
    }
    // This and every wider column split what is left.
    size_t rest = free_cols.size() - k;
    for (size_t m = k; m < free_cols.size(); ++m) {
      size_t j = free_cols[m];
      size_t s = avail / rest + ((m - k) < avail % rest ? 1 : 0);
      width[j] = s > 2 ? std::min(width[j], s - 2) : 1;
    }
    break;
  }
  return width;
}

}  // namespace

std::vector<std::string> wrap_line(std::string_view line, size_t width) {
  std::vector<std::string> out;
  if (width == 0) width = 1;
  while (display_width(line) > width) {
    size_t used = 0, i = 0, last_space = std::string_view::npos;
    while (i < line.size()) {
      size_t len = 0;
      char32_t c = decode_at(line, i, len);
      size_t w = static_cast<size_t>(code_point_width(c));
      if (used + w > width) break;
      if (c == U' ') last_space = i;
      used += w;
      i += len;
    }
    if (i == 0) {  // a character wider than the column: it still goes somewhere
      size_t len = 0;
      decode_at(line, 0, len);
      i = len;
    }
    if (last_space != std::string_view::npos && last_space > 0 && i < line.size() && line[i] != ' ') {
      out.emplace_back(line.substr(0, last_space));
      line = line.substr(last_space + 1);
    } else {
      out.emplace_back(line.substr(0, i));
      line = line.substr(i);
      if (!line.empty() && line[0] == ' ' && i > 0) line = line.substr(1);
    }
  }
  out.emplace_back(line);
  return out;
}

std::optional<size_t> stdout_terminal_width() {
  struct winsize ws{};
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return static_cast<size_t>(ws.ws_col);
  return std::nullopt;
}

std::string render_table(const TableLayout& layout, const std::optional<std::vector<std::string>>& header,
                         const std::vector<std::vector<std::string>>& rows) {
  auto p = split_preset(layout.preset);
  size_t ncols = header ? header->size() : 0;
  for (const auto& r : rows) ncols = std::max(ncols, r.size());
  if (ncols == 0) return "";
  std::vector<size_t> natural(ncols, 0);
  auto measure = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) natural[i] = std::max(natural[i], widest_line(cells[i]));
  };
  if (header) measure(*header);
  for (const auto& r : rows) measure(r);
  std::vector<size_t> width = column_widths(layout, natural);

  auto rule = [&](std::string_view left, std::string_view fill, std::string_view mid, std::string_view right) {
    std::string s(left);
    for (size_t i = 0; i < ncols; ++i) {
      if (i > 0) s += mid;
      s += repeat(fill, width[i] + 2);
    }
    s += right;
    return s;
  };
  std::vector<std::string> lines;
  auto draw_row = [&](const std::vector<std::string>& cells) {
    std::vector<std::vector<std::string>> pieces(ncols);
    size_t height = 1;
    for (size_t i = 0; i < ncols; ++i) {
      std::string_view text = i < cells.size() ? std::string_view(cells[i]) : std::string_view();
      for (auto line : split_lines(text))
        for (auto& piece : wrap_line(line, width[i])) pieces[i].push_back(std::move(piece));
      height = std::max(height, pieces[i].size());
    }
    for (size_t h = 0; h < height; ++h) {
      std::string s(p[kLeft]);
      for (size_t i = 0; i < ncols; ++i) {
        if (i > 0) s += p[kVertical];
        std::string_view piece = h < pieces[i].size() ? std::string_view(pieces[i][h]) : std::string_view();
        s += ' ';
        s += piece;
        size_t w = display_width(piece);
        s.append(w < width[i] ? width[i] - w : 0, ' ');
        s += ' ';
      }
      s += p[kRight];
      lines.push_back(std::move(s));
    }
  };

  lines.push_back(rule(p[kTopLeft], p[kTop], p[kTopMid], p[kTopRight]));
  if (header) {
    draw_row(*header);
    lines.push_back(rule(p[kHdrLeft], p[kHdrLine], p[kHdrMid], p[kHdrRight]));
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) lines.push_back(rule(p[kRowLeft], p[kRowLine], p[kRowMid], p[kRowRight]));
    draw_row(rows[r]);
  }
  lines.push_back(rule(p[kBottomLeft], p[kBottom], p[kBottomMid], p[kBottomRight]));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace dz::cli

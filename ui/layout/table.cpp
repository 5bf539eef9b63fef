// Tables: rows (directly or in row groups) of cells on shared columns.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ui/dom/templates.hpp"
#include "ui/layout/engine.hpp"

namespace Rml {
namespace Detail {

namespace {

// Upper limit for the column count and for a single span. Spans come from markup, so without a
// limit one huge value would make the width vectors and the loops over them just as huge.
constexpr size_t kMaxColumns = 1000;

// Marks a box the table placed itself (rows, groups, columns) as laid out.
void Placed(Element* e, Vector2f offset, Vector2f size) {
    ElementState& st = S(e);
    // The box starts afresh, so edges and sizes left by an earlier layout don't survive; only the
    // content size is set.
    st.box = BoxModel();
    st.box.content = size;
    st.offset = offset;
    st.relative_shift = {};
    st.text_fragments.clear();
    st.inline_fragments.clear();
    st.has_layout = true;
    st.layout_dirty = st.child_layout_dirty = false;
    // Cached geometry was built for the former box, and Painter::BuildGeometry keeps a valid cache
    // unless this flag is set.
    st.geometry_dirty = true;
    st.ink_dirty = true;
    st.flow_simple = st.flow_sorted = false;
    ClearLayoutKids(st);
    FoldFlowShifts(e);
}

// A missing attribute counts as 1, and the rest is clamped: 0 and -3 give 1, 5000 gives 1000.
// Callers can therefore rely on a span covering at least one column.
int SpanOf(Element* e, const char* name) {
    const int span = e->GetAttribute<int>(name, 1);
    return std::clamp(span, 1, int(kMaxColumns));
}

}  // namespace

// Lays out the table's content with its top-left corner at (cx, cy) and returns the content
// height. The children are first sorted into columns and rows, then cells are measured for a
// minimum and maximum per column, then widths are settled, and last the cells are laid out and the
// rows stacked. A negative height means that it isn't known yet; a percentage row gap then
// resolves against 0.
float Engine::LayoutTable(Element* e, float cx, float cy, float width, float height) {
    ElementState& st = S(e);
    st.flow_simple = st.flow_sorted = false;
    const ComputedStyle& cs = st.style;
    const float col_gap = std::max(0.f, cs.column_gap.Resolve(width));
    const float row_gap = std::max(0.f, cs.row_gap.Resolve(height >= 0 ? height : 0));

    // Rows in document order, from the table or its row groups; other boxes sit between them.
    struct Row {
        Element* el;
        // Null for a row directly in the table and for a block entry.
        Element* group = nullptr;
        bool block = false;  // not a row: laid out as a block at the table's width
        Vector<std::pair<Element*, int>> cells;  // cell, column span
    };
    Vector<Row> rows;
    Vector<Len> columns;  // widths declared by columns (auto when not)
    // Appends one entry per spanned column, so a column element with a span of 3 gives three equal
    // widths. Entries past the column limit are dropped.
    auto add_columns = [&](Element* col, Len w) {
        // The width attribute when no rule sets one: "120" (pixels) or "25%".
        if (w.IsAuto() && col->HasAttribute("width")) {
            // strtof stops at the percent sign, so "25%" reads as 25 and its last character
            // selects the unit. Text that fails the check leaves the column auto.
            const String text = Trim(col->GetAttribute<String>("width", String()));
            if (ColumnWidthValid(text))
                w = Len{std::min(std::strtof(text.c_str(), nullptr), kMaxNumber), text.back() == '%' ? Unit::PERCENT : Unit::PX};
        }
        for (int k = SpanOf(col, "span"); k > 0 && columns.size() < kMaxColumns; --k) columns.push_back(w);
    };
    // Collects the cells of a row. Any child left after skipping text, undisplayed and out-of-flow
    // children counts as a cell, whatever its display value. The skipped ones get an empty layout
    // and are marked as laid out.
    auto add_row = [&](Element* r, Element* group) {
        Row row{r, group, false, {}};
        for (auto& child : S(r).children) {
            Element* c = child.get();
            const ElementState& cst = S(c);
            if (cst.is_text || cst.style.display == Display::None || IsOutOfFlow(cst.style)) {
                ZeroLayout(c);
                S(c).has_layout = true;
                continue;
            }
            row.cells.emplace_back(c, SpanOf(c, "colspan"));
        }
        rows.push_back(std::move(row));
    };
    for (auto& child : st.children) {
        Element* c = child.get();
        ElementState& cst = S(c);
        const ComputedStyle& ccs = cst.style;
        if (cst.is_text || ccs.display == Display::None) {
            ZeroLayout(c);
            cst.has_layout = true;
            continue;
        }
        // Out-of-flow children take no room in the table. They only learn where they would have
        // stood, here the corner of the content box.
        if (IsOutOfFlow(ccs)) {
            cst.static_position = {cx, cy};
            continue;
        }
        if (ccs.display == Display::TableColumn) {
            add_columns(c, ccs.width);
            Placed(c, {cx, cy}, {});
        } else if (ccs.display == Display::TableColumnGroup) {
            // The group's own width and span count only when it holds no column elements;
            // otherwise its columns speak for it.
            bool any = false;
            for (auto& col : cst.children)
                if (!S(col.get()).is_text && S(col.get()).style.display == Display::TableColumn) {
                    add_columns(col.get(), S(col.get()).style.width);
                    Placed(col.get(), {}, {});
                    any = true;
                }
            if (!any) add_columns(c, ccs.width);
            Placed(c, {cx, cy}, {});
        } else if (ccs.display == Display::TableRowGroup) {
            bool any = false;
            for (auto& r : cst.children) {
                const ElementState& rst = S(r.get());
                if (!rst.is_text && rst.style.display == Display::TableRow) {
                    add_row(r.get(), c);
                    any = true;
                } else {
                    ZeroLayout(r.get());
                    S(r.get()).has_layout = true;
                }
            }
            // close_group learns of groups through their rows, so a group without rows has to be
            // placed here or it would get no box at all.
            if (!any) Placed(c, {cx, cy}, {});
        } else if (ccs.display == Display::TableRow) {
            add_row(c, nullptr);
        } else {
            rows.push_back(Row{c, nullptr, true, {}});
        }
    }

    // Column widths: declared widths, else what the cells need; free room goes to the columns
    // without a declared width.
    size_t n = columns.size();
    for (const Row& r : rows) {
        // Cells spanning 1, 2 and 1 columns need 4. Declared columns can outnumber what the rows
        // use, and the other way round; the larger count wins, within the limit.
        size_t used = 0;
        for (const auto& cell : r.cells) used += size_t(cell.second);
        n = std::max(n, std::min(used, kMaxColumns));
    }
    // In fixed, -1 marks a column without a declared width; declared widths are held at 0 or more,
    // so the sign alone tells them apart. mn and mx gather the minimum and maximum content widths.
    Vector<float> fixed(n, -1), mn(n, 0), mx(n, 0);
    for (size_t i = 0; i < columns.size(); ++i)
        if (!columns[i].IsAuto()) fixed[i] = std::max(0.f, columns[i].Resolve(width));
    for (int pass = 0; pass < 2; ++pass) {  // single-column cells first, then the spanning ones
        for (const Row& r : rows) {
            size_t col = 0;
            for (const auto& [cell, span] : r.cells) {
                if (col >= n) break;
                const size_t end = std::min(n, col + size_t(span));
                // The span is judged after clipping to the column count. Spanning cells wait for
                // the second pass because they only add what the single-column cells have left
                // uncovered.
                if ((end - col == 1) == (pass == 0)) {
                    const ComputedStyle& ccs = S(cell).style;
                    float lo = OuterIntrinsic(cell, false), hi = OuterIntrinsic(cell, true);
                    if (!ccs.width.IsAuto() && end - col == 1) {
                        // A content-box width gets the inner edges added, so that both box-sizing
                        // modes yield a width of the same kind. The widest declaration in a column
                        // wins, and the starting -1 loses to any of them.
                        const float w = ccs.width.Resolve(width) + (ccs.box_sizing == BoxSizing::BorderBox ? 0 : ResolveEdges(ccs, width).InnerH());
                        fixed[col] = std::max(fixed[col], w);
                    }
                    // A spanning cell spreads what its columns lack over them.
                    float have_lo = col_gap * float(end - col - 1), have_hi = have_lo;
                    for (size_t k = col; k < end; ++k) have_lo += mn[k], have_hi += mx[k];
                    for (size_t k = col; k < end; ++k) {
                        // Two columns with minimums 30 and 50 and a gap of 10 already offer 90; a
                        // cell needing 130 adds 20 to each, giving 50 and 70. For a single column
                        // this comes down to the larger of the old minimum and the cell's own.
                        mn[k] += std::max(0.f, lo - have_lo) / float(end - col);
                        mx[k] += std::max(0.f, hi - have_hi) / float(end - col);
                    }
                }
                col = end;
            }
        }
    }
    Vector<float> w(n, 0);
    // With no columns, n - 1 would wrap around as an unsigned value, hence the test.
    const float avail = std::max(0.f, width - col_gap * float(n > 0 ? n - 1 : 0));
    // A declared width past the room on its own (a cell of 150 %) keeps what the other columns
    // leave (their declared widths, else what their content needs at least); when the declared
    // widths together overflow, they shrink together.
    float declared = 0, others_min = 0;
    for (size_t i = 0; i < n; ++i) {
        if (fixed[i] >= 0) declared += fixed[i];
        else others_min += mn[i];
    }
    Vector<size_t> widest(n);
    for (size_t i = 0; i < n; ++i) widest[i] = i;
    // Widest first, so the loop below can stop at the first column that fits. Columns without a
    // declared width hold -1 and come last.
    std::stable_sort(widest.begin(), widest.end(), [&](size_t a, size_t b) { return fixed[a] > fixed[b]; });
    for (size_t i : widest) {
        if (fixed[i] < 0 || fixed[i] <= avail - others_min) break;  // only one past the room alone
        // With 400 available and declared widths of 600 and 100, the first is past the room alone:
        // its cap is 400 - 100 = 300. The declared total drops to 400, and the second column keeps
        // its 100.
        const float cap = std::max(0.f, avail - (declared - fixed[i]) - others_min);
        if (fixed[i] > cap) declared -= fixed[i] - cap, fixed[i] = cap, mn[i] = std::min(mn[i], cap);
    }
    if (declared > 0 && declared + others_min > avail) {
        // Two declared widths of 300 in a room of 400 each fit alone but not together; the scale
        // of 400 / 600 makes both 200. The minimums are lowered along with them, or the next loop
        // would raise the widths again.
        const float scale = std::max(0.f, avail - others_min) / declared;
        for (size_t i = 0; i < n; ++i)
            if (fixed[i] >= 0) fixed[i] *= scale, mn[i] = std::min(mn[i], fixed[i]);
    }
    float sum_min = 0, sum_max = 0, sum_auto = 0;
    size_t autos = 0;
    for (size_t i = 0; i < n; ++i) {
        // A declared column gets equal minimum and maximum, which keeps it out of the sharing by
        // the difference of the two below. It isn't allowed under its content's minimum, unless
        // that minimum was lowered above.
        if (fixed[i] >= 0) mn[i] = mx[i] = std::max(fixed[i], mn[i]);
        mx[i] = std::max(mx[i], mn[i]);
        sum_min += mn[i];
        sum_max += mx[i];
        if (fixed[i] < 0) sum_auto += mx[i], ++autos;
    }
    // Three cases. When all maximums fit, the rest is shared out in proportion to them, among the
    // auto columns if there are some. When only the minimums fit, columns grow from minimum
    // towards maximum: minimums 50 and 100, maximums 150 and 300 and a room of 300 give 100 and
    // 200. When not even the minimums fit, columns keep them and the table overflows.
    for (size_t i = 0; i < n; ++i) {
        if (sum_max <= avail) {
            const float extra = avail - sum_max;
            float share = 0;
            // An auto column with a maximum of 0 would get no share, so if all of them are empty
            // they split the room evenly.
            if (autos > 0) share = fixed[i] >= 0 ? 0 : sum_auto > 0 ? mx[i] / sum_auto : 1.f / float(autos);
            else share = sum_max > 0 ? mx[i] / sum_max : 1.f / float(n);
            w[i] = mx[i] + extra * share;
        } else if (sum_min < avail) {
            w[i] = mn[i] + (avail - sum_min) * (sum_max > sum_min ? (mx[i] - mn[i]) / (sum_max - sum_min) : 0);
        } else {
            w[i] = mn[i];
        }
    }
    // Column starts, with one entry past the end. A trailing gap is included in each step: widths
    // 100 and 50 with a gap of 10 give 0, 110, 170. A cell over both columns is then 170 - 0 - 10
    // = 160 wide, inner gap included.
    Vector<float> col_x(n + 1, 0);
    for (size_t i = 0; i < n; ++i) col_x[i + 1] = col_x[i] + w[i] + col_gap;

    // Rows: cells at their columns' width; the row is as tall as its tallest cell, and every cell
    // stretches to it.
    float y = cy;
    Element* group = nullptr;
    float group_top = 0;
    // Called before a row with that row's group, and once with null at the end. When the group
    // changes, the finished one gets its box, from its first row down to its last row without the
    // gap that follows; the new group then starts at the present y.
    auto close_group = [&](Element* next) {
        if (group && group != next) Placed(group, {cx, group_top}, {width, std::max(0.f, y - row_gap - group_top)});
        if (next && next != group) group_top = y;
        group = next;
    };
    for (Row& r : rows) {
        close_group(r.group);
        // A block entry takes the table's full width and ignores the columns. Its margins take up
        // room between the rows.
        if (r.block) {
            LayoutInput in;
            in.available_width = width;
            in.cb_width = width;
            in.cb_height = height;
            Layout(r.el, in);
            const BoxModel& b = S(r.el).box;
            S(r.el).offset = {cx + b.margin[3], y + b.margin[0]};
            y += b.MarginHeight() + row_gap;
            continue;
        }
        float row_h = 0;
        const ComputedStyle& rs = S(r.el).style;
        // A fixed row height acts as a minimum, since taller cells raise it below. Percentage
        // heights are ignored.
        if (!rs.height.IsAuto() && !rs.height.IsPercent()) row_h = rs.height.value;
        size_t col = 0;
        Vector<float> cell_w;
        for (const auto& [cell, span] : r.cells) {
            const size_t end = std::min(n, col + size_t(span));
            // A cell beyond the last column gets no width.
            const float cw = col < end ? col_x[end] - col_x[col] - col_gap : 0;
            cell_w.push_back(cw);
            const Edges ed = ResolveEdges(S(cell).style, cw);
            LayoutInput in;
            in.available_width = cw;
            in.cb_width = cw;
            // The forced width is that of the content, so the cell's own edges come off the column
            // width first.
            in.forced_width = std::max(0.f, cw - ed.H());
            Layout(cell, in);
            row_h = std::max(row_h, S(cell).box.MarginHeight());
            col = end;
        }
        col = 0;
        for (size_t k = 0; k < r.cells.size(); ++k) {
            Element* cell = r.cells[k].first;
            ElementState& cst = S(cell);
            const size_t end = std::min(n, col + size_t(r.cells[k].second));
            // The row height is known only after all cells have been laid out once, so the shorter
            // ones are laid out a second time with the height forced. Cells that already reach it
            // keep their first layout.
            if (cst.box.MarginHeight() < row_h) {
                const Edges ed = ResolveEdges(cst.style, cell_w[k]);
                LayoutInput in;
                in.available_width = cell_w[k];
                in.cb_width = cell_w[k];
                in.forced_width = std::max(0.f, cell_w[k] - ed.H());
                in.forced_height = std::max(0.f, row_h - ed.V());
                Layout(cell, in);
            }
            // Relative to the row, whose box starts at the table's content edge; this is why cx
            // and y are missing here.
            cst.offset = {col_x[std::min(col, n)] + cst.box.margin[3], cst.box.margin[0]};
            col = end;
        }
        // Rows of a group sit in the group's box, which starts at the table's content edge.
        Placed(r.el, group ? Vector2f(0, y - group_top) : Vector2f(cx, y), {width, row_h});
        y += row_h + row_gap;
    }
    // This has to come before the trailing gap is taken off y, because close_group subtracts that
    // gap itself.
    close_group(nullptr);
    if (!rows.empty()) y -= row_gap;
    return std::max(0.f, y - cy);
}

}  // namespace Detail
}  // namespace Rml

// The monitor's page: one chart per rule, grouped by object, redrawn after every round
// from /api/v1/rules and /api/v1/history. Everything comes from the monitor itself.
'use strict';

const page = {
  rounds: 0,        // rounds seen since the page loaded
  lastRound: null,  // the last round's start, to tell a new round from the same one
  cards: new Map(), // rule name -> {element, chart, ...}
  intervalMs: 1000,  // between two looks at /api/v1/rules
  rangeSeconds: 3600, // how far back every chart reaches: the range chosen in the header
  roundEnded: null, // when the last round seen ended, seconds since the epoch
  order: 0,         // how many cards and groups were made, to keep the file's order
};

const defaultTitle = 'Performance events';

const colors = { value: '#1565c0', threshold: '#c62828', reached: 'rgba(198, 40, 40, 0.13)' };

function ruleName(rule) {
  return rule.name !== undefined ? rule.name : rule.rule;
}

async function getJson(path) {
  const reply = await fetch(path, { cache: 'no-store' });
  if (!reply.ok) {
    const error = new Error(path + ' answered ' + reply.status);
    error.status = reply.status;
    throw error;
  }
  return reply.json();
}

// A measured value to three significant digits, so that every card reads alike ("6.17",
// "9.00", "0.0183"); from 1000 on, the whole number.
function formatNumber(value) {
  if (value === 0 || !Number.isFinite(value)) {
    return String(value);
  }
  return Math.abs(value) >= 1000 ? String(Math.round(value)) : value.toPrecision(3);
}

function formatTime(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString([], { hour12: false });
}

// The time of a point, with its day on a chart that spans a day or more.
function formatMoment(seconds, card) {
  const time = formatTime(seconds);
  return card.spanMs >= 86400000
    ? new Date(seconds * 1000).toLocaleDateString([], { month: '2-digit', day: '2-digit' }) + ' ' + time
    : time;
}

function withUnit(value, unit) {
  return formatNumber(value) + (unit ? ' ' + unit : '');
}

// A time of the monitor's own settings ("every 5 s"), as it was given.
function formatSeconds(seconds) {
  return String(Number(Number(seconds).toFixed(3)));
}

// A threshold is a whole number, as the rule stores it.
function thresholdText(threshold, unit) {
  return String(threshold) + (unit ? ' ' + unit : '');
}

function hasValue(rule) {
  return rule.value !== null && rule.value !== undefined;
}

// Measured, and without a value: what the reason says.
function lacksValue(rule) {
  return !hasValue(rule) && Boolean(rule.reason_text || rule.reason || rule.problem);
}

function isReached(rule) {
  return rule.state === 'reached' || (rule.state === undefined && rule.reached === true);
}

// Where a card stands on the page: reached first, then without a value, then the rest.
function rankOf(rule) {
  return isReached(rule) ? 0 : lacksValue(rule) ? 1 : 2;
}

function objectTitle(rule) {
  return rule.object ? rule.kind + ' ' + rule.object : rule.kind;
}

// A group's heading: a service's display name, where it has one of its own, before the
// kind and name that the rules use.
function groupHeading(rule) {
  const title = objectTitle(rule);
  return rule.display_name && rule.display_name !== rule.object
    ? rule.display_name + ' (' + title + ')' : title;
}

function reasonOf(rule) {
  if (rule.value !== null && rule.value !== undefined) {
    return '';
  }
  // The sentence when the record has one beside the short cause.
  return rule.reason_text || rule.reason || rule.problem || rule.error || 'no value';
}

function stateOf(rule) {
  // A reached rule stays reached across a gap in its values; any other without a value
  // says so, in a badge of its own.
  if (!isReached(rule) && lacksValue(rule)) {
    return { text: 'no value', cls: 'novalue' };
  }
  if (typeof rule.state === 'string') {
    const text = rule.state;
    const cls = text === 'reached' ? 'reached'
      : text.startsWith('pending') ? 'pending'
        : text === 'not reached' ? 'clear' : 'idle';
    return { text, cls };
  }
  if (rule.problem) {
    return { text: 'not measured', cls: 'idle' };
  }
  if (rule.reached === true) {
    return { text: 'reached', cls: 'reached' };
  }
  if (rule.run > 0) {
    return { text: 'pending ' + rule.run + '/' + rule.max_retry, cls: 'pending' };
  }
  if (rule.reached === false) {
    return { text: 'not reached', cls: 'clear' };
  }
  return { text: 'waiting', cls: 'idle' };
}

// The narrowest a shaded period is drawn, in pixels: at 7 d and 90 d a period of one step is
// narrower than a pixel and would vanish in the antialiasing.
const minShadedWidth = 3;

// Shades the periods in which the rule was reached, behind the lines.
const reachedShading = {
  id: 'reachedShading',
  beforeDatasetsDraw(chart, args, options) {
    const { ctx, chartArea, scales } = chart;
    ctx.save();
    ctx.fillStyle = colors.reached;
    for (const period of options.periods || []) {
      let from = scales.x.getPixelForValue(period.from);
      let to = scales.x.getPixelForValue(period.to);
      if (to - from < minShadedWidth) {
        const middle = (from + to) / 2;
        from = middle - minShadedWidth / 2;
        to = middle + minShadedWidth / 2;
      }
      // A period at an edge (one that lasts, at the right) is widened inwards.
      if (to > chartArea.right) {
        from -= Math.min(to - chartArea.right, Math.max(0, from - chartArea.left));
      } else if (from < chartArea.left) {
        to += Math.min(chartArea.left - from, Math.max(0, chartArea.right - to));
      }
      from = Math.max(Math.round(from), chartArea.left);
      to = Math.min(Math.round(to), chartArea.right);
      if (to > from) {
        ctx.fillRect(from, chartArea.top, to - from, chartArea.bottom - chartArea.top);
      }
    }
    ctx.restore();
  },
};

// A threshold far above every value is drawn at the top edge, with its value written
// beside an arrow, so that the scale is the values' own and a small use is not a flat line
// on 0.
const thresholdAtEdge = {
  id: 'thresholdAtEdge',
  afterDatasetsDraw(chart, args, options) {
    if (!options.text) {
      return;
    }
    const { ctx, chartArea } = chart;
    ctx.save();
    ctx.fillStyle = colors.threshold;
    ctx.font = '11px system-ui, sans-serif';
    ctx.textAlign = 'right';
    ctx.textBaseline = 'top';
    ctx.fillText(options.text, chartArea.right - 2, chartArea.top + 2);
    ctx.restore();
  },
};

// How far above the largest value a threshold must lie to be drawn at the edge.
const farAbove = 4;

// A check stands for the time around it: a reached period is shaded from half a check
// before its first reached point to half a check before the first point that is not, or to
// the last point while it lasts, so that a period of one check is as wide as one check.
// From the history on disk (a step in the answer), a period is already whole steps.
function shadedPeriods(history, stepMs) {
  if (history.step > 0) {
    return (history.reached_periods || []).map((period) => ({
      from: period.from * 1000, to: period.to * 1000 }));
  }
  const points = history.points;
  const lastTime = points.length ? points[points.length - 1].time : null;
  const lasting = points.length > 0 && points[points.length - 1].reached;
  return (history.reached_periods || []).map((period) => ({
    from: period.from * 1000 - stepMs / 2,
    to: lasting && period.to === lastTime ? period.to * 1000 : period.to * 1000 - stepMs / 2,
  }));
}

// A value between two checks without one has no line to either side: it is drawn as a dot.
function isolatedPointRadius(context) {
  if (context.type !== 'data') {
    return 0;
  }
  const data = context.dataset.data;
  const i = context.dataIndex;
  const alone = (j) => j < 0 || j >= data.length || data[j].y === null;
  return alone(i - 1) && alone(i + 1) ? 2.5 : 0;
}

// The words of `text` on lines of at most `width` characters; a longer word has a line of
// its own.
function wrapWords(text, width) {
  const lines = [];
  let line = '';
  for (const word of text.split(' ')) {
    if (line && line.length + 1 + word.length > width) {
      lines.push(line);
      line = word;
    } else {
      line = line ? line + ' ' + word : word;
    }
  }
  lines.push(line);
  return lines.length === 1 ? lines[0] : lines;
}

// Hours and minutes on an axis that spans ten minutes or more, seconds as well below; the
// day as well from a day on, and the day alone from a week on.
function tickLabel(valueMs, card) {
  const text = formatTime(valueMs / 1000);
  const day = new Date(valueMs).toLocaleDateString([], { month: '2-digit', day: '2-digit' });
  if (card.spanMs >= 7 * 86400000) {
    return day;
  }
  if (card.spanMs >= 86400000) {
    return day + ' ' + text.slice(0, 5);
  }
  return card.spanMs >= 600000 ? text.slice(0, 5) : text;
}

function makeChart(canvas, card) {
  return new Chart(canvas, {
    type: 'line',
    data: {
      datasets: [
        { label: 'value', data: [], borderColor: colors.value, backgroundColor: colors.value,
          borderWidth: 1.5, pointRadius: isolatedPointRadius, pointHitRadius: 6, spanGaps: false,
          tension: 0, clip: 4 },
        { label: 'threshold', data: [], borderColor: colors.threshold, borderDash: [6, 4],
          borderWidth: 1, pointRadius: 0, pointHitRadius: 0 },
        // A marker at the foot of the chart for every check without a value, whose
        // tooltip gives the reason; not cut in half at the chart's edges.
        { label: 'no value', data: [], showLine: false, pointStyle: 'crossRot',
          pointRadius: 4, pointHoverRadius: 6, borderColor: colors.threshold, clip: 6 },
      ],
    },
    options: {
      animation: false,
      maintainAspectRatio: false,
      interaction: { mode: 'nearest', intersect: false },
      scales: {
        x: { type: 'linear',
             ticks: { maxTicksLimit: 5, callback: (value) => tickLabel(value, card) } },
        y: { beginAtZero: true, ticks: { maxTicksLimit: 5 } },
      },
      plugins: {
        legend: { display: false },
        reachedShading: { periods: [] },
        thresholdAtEdge: { text: '' },
        tooltip: {
          callbacks: {
            title: (items) => (items.length ? formatMoment(items[0].parsed.x / 1000, card) : ''),
            label: (item) => {
              if (item.dataset.label === 'no value') {
                // The tooltip cannot leave the canvas: a long reason goes on several lines.
                return wrapWords('no value: ' + item.raw.reason,
                  Math.max(20, Math.floor((item.chart.width - 40) / 7)));
              }
              if (item.dataset.label === 'threshold') {
                return 'threshold: ' + thresholdText(card.threshold, card.unit);
              }
              return item.dataset.label + ': ' + withUnit(item.parsed.y, card.unit);
            },
          },
        },
      },
    },
    plugins: [reachedShading, thresholdAtEdge],
  });
}

function groupElement(rule) {
  const title = objectTitle(rule);
  for (const section of document.querySelectorAll('section.group')) {
    if (section.dataset.object === title) {
      return section.querySelector('.cards');
    }
  }
  const section = document.createElement('section');
  section.className = 'group';
  section.dataset.object = title;
  section.dataset.order = String(page.order++);
  section.id = 'group-' + title;
  const heading = document.createElement('h2');
  heading.textContent = groupHeading(rule);
  const cards = document.createElement('div');
  cards.className = 'cards';
  section.append(heading, cards);
  document.getElementById('groups').append(section);
  return cards;
}

function makeCard(rule) {
  const element = document.createElement('article');
  element.className = 'card';
  element.dataset.rule = ruleName(rule);
  element.innerHTML =
    '<div class="head"><span class="title"></span>' +
    '<span class="badges"><span class="severity"></span><span class="state"></span></span></div>' +
    '<div class="description"></div>' +
    '<div class="rule-name"></div>' +
    '<div class="figures"><span class="latest-value"></span><span class="threshold"></span>' +
    '<span class="since"></span></div>' +
    '<div class="reason"></div>' +
    '<div class="chart"><canvas></canvas></div>';
  element.querySelector('.title').textContent =
    rule.resource + (rule.level !== undefined ? ' · level ' + rule.level : '');
  element.querySelector('.rule-name').textContent = 'rule ' + ruleName(rule);
  element.dataset.order = String(page.order++);
  groupElement(rule).append(element);
  // The chart is made when it is first drawn, once the card has its width among the others:
  // a canvas made wider than its card would run off the page until the next resize.
  const card = { element, unit: rule.unit || '', stepMs: 5000, chart: undefined };
  // Without the chart library (Debian's libjs-chart.js) the cards still show the figures.
  if (typeof Chart === 'undefined') {
    card.chart = null;
    element.querySelector('.chart').textContent = 'no chart: the chart library is not installed';
  }
  return card;
}

function updateCard(card, rule, interval) {
  card.unit = rule.unit || '';
  card.stepMs = (rule.min_check > 0 ? rule.min_check : interval > 0 ? interval : 5) * 1000;
  const value = card.element.querySelector('.latest-value');
  const measured = hasValue(rule);
  value.textContent = measured ? withUnit(rule.value, card.unit)
    : lacksValue(rule) ? 'no value' : 'measuring…';
  value.dataset.value = measured ? String(rule.value) : '';
  card.element.querySelector('.threshold').textContent =
    'threshold ' + thresholdText(rule.threshold, card.unit);
  card.element.querySelector('.description').textContent = rule.hash || '';
  card.element.dataset.rank = String(rankOf(rule));
  const state = stateOf(rule);
  const badge = card.element.querySelector('.state');
  badge.textContent = state.text;
  badge.className = 'state ' + state.cls;
  card.element.querySelector('.reason').textContent = reasonOf(rule);
  card.threshold = rule.threshold;
  const measuredAt = Date.parse(rule.measured_at);
  card.latest = measured && Number.isFinite(measuredAt) ? { x: measuredAt, y: rule.value } : null;
  value.dataset.measuredAt = card.latest ? String(measuredAt / 1000) : '';
  // The severity that the rule's alerts carry, which its level gives.
  const severity = card.element.querySelector('.severity');
  severity.textContent = rule.severity || '';
  severity.className = 'severity' + (rule.severity ? ' ' + rule.severity : '');
  card.element.dataset.severity = rule.severity || '';
  if (!isReached(rule)) {
    card.since = null;
  }
  showSince(card);
}

// "since 12:03:05", with the day when it is not today's; "since before 10/06" when the
// period began before the oldest history the page asks for.
function showSince(card) {
  const element = card.element.querySelector('.since');
  if (!card.since) {
    element.textContent = '';
    delete card.element.dataset.since;
    return;
  }
  const seconds = card.since.time;
  const today = new Date().toDateString() === new Date(seconds * 1000).toDateString();
  const day = new Date(seconds * 1000).toLocaleDateString([], { month: '2-digit', day: '2-digit' });
  element.textContent = card.since.before ? 'since before ' + day
    : 'since ' + (today ? '' : day + ' ') + formatTime(seconds);
  card.element.dataset.since = String(seconds);
}

function historyPath(name, from, to) {
  return '/api/v1/history?rule=' + encodeURIComponent(name) + '&from=' + from.toFixed(3) +
    '&to=' + to.toFixed(3);
}

// The reached period that lasts to the rule's latest check in `history`, or null.
function lastingPeriod(history) {
  const known = history.points.filter((point) => point.value !== null || point.reached);
  const periods = history.reached_periods || [];
  return known.length && known[known.length - 1].reached && periods.length
    ? periods[periods.length - 1] : null;
}

// The spans in which the start of a lasting reached period is looked for, finest first.
const sinceSpans = [600, 3600, 21600, 86400, 604800, 7776000];

// Since when a reached rule has been reached: the start of the period that lasts to its
// latest check, from the finest history that holds the start; looked up once while the
// rule stays reached. A period not in the history yet is looked for again at the next round.
async function lookUpSince(card, name, to) {
  for (const span of sinceSpans) {
    const history = await getJson(historyPath(name, to - span, to));
    const period = lastingPeriod(history);
    if (!period) {
      return;
    }
    const step = history.step > 0 ? history.step : 0;
    const oldest = history.points[0].time - step;
    if (!step) {
      // The monitor's memory alone (no history on disk): it knows nothing older, and is
      // full at its length.
      const full = history.points.length >= 720;
      card.since = { time: period.from, before: full && period.from <= oldest };
      break;
    }
    if (period.from > oldest) {
      card.since = { time: period.from, before: false };
      break;
    }
    if (span === sinceSpans[sinceSpans.length - 1]) {
      card.since = { time: oldest, before: true };
    }
  }
  showSince(card);
}

// When a rule's data begins, in milliseconds, or null when `history` holds none. Where the
// answer holds the start (steps without data before it), the start of the step of the first
// check (with or without a value) is remembered: the data start there or later, and the
// finest answer seen, the page's first at 1 h, says it best; a coarse step (3 h at 90 d)
// would otherwise put a fresh monitor's minutes at the right edge again.
function dataBegins(card, history) {
  const index = history.points.findIndex((point) =>
    point.value !== null || point.reached || point.reason);
  if (index < 0) {
    return card.firstData || (card.latest ? card.latest.x - card.stepMs : null);
  }
  const begins = (history.points[index].time - (history.step > 0 ? history.step : 0)) * 1000;
  if (index > 0) {
    card.firstData = Math.max(card.firstData || 0, begins);
    return card.firstData;
  }
  return card.firstData ? Math.min(card.firstData, begins) : begins;
}

// An answer without a point, for a rule whose history cannot be read yet (the first round of
// a fresh monitor): its chart still has its axis, its threshold and the card's latest value.
function emptyHistory(from, to) {
  return { from, to, step: 0, points: [], reached_periods: [] };
}

// Draws `history` from `begins` (the first data of every chart, so that a fresh monitor's
// few minutes fill the chart rather than the range's right edge) to the end of the range.
function drawHistory(card, history, range, begins) {
  card.element.dataset.points = String(history.points.length);
  card.element.dataset.range = String(range);
  card.element.dataset.step = String(history.step || 0);
  if (card.chart === null) {
    return;
  }
  if (card.chart === undefined) {
    card.chart = makeChart(card.element.querySelector('canvas'), card);
  }
  const last = history.to !== undefined ? history.to * 1000 : Date.now();
  let first = history.from !== undefined ? history.from * 1000 : last - range * 1000;
  if (begins !== null && begins > first) {
    first = begins;
  }
  // At least one check wide, so that a rule with a single check so far has an axis, its
  // threshold line and its point.
  first = Math.min(first, last - card.stepMs);
  const values = [];
  const gaps = [];
  for (const point of history.points) {
    // The last step of a coarse tier ends after now, and holds only what its finer tier
    // has written of it so far: the round's value stands for it where there is one, else
    // what it holds (a value, or the reason for none) is drawn at the chart's right edge
    // rather than beyond it. The answer may end that step at the last update written, before
    // now: a step that ends at or after the round's check holds the round too, and the
    // round's value stands for it all the same. A step with nothing written yet is no gap:
    // it has not happened.
    const open = point.time * 1000 > last || (card.latest && point.time * 1000 >= card.latest.x);
    if (open && (card.latest || (point.value === null && !point.reason))) {
      continue;
    }
    const x = Math.min(point.time * 1000, last);
    values.push({ x, y: point.value });
    // A check without a value is a marker with its reason; a step that the history on
    // disk knows nothing of (the monitor stopped) is only a gap in the line.
    if (point.value === null && (point.reason || !history.step)) {
      gaps.push({ x, y: 0, reason: point.reason || 'no value' });
    }
  }
  // The round's value, where the history has not written it yet.
  const measured = values.filter((v) => v.y !== null);
  if (card.latest && (!measured.length || measured[measured.length - 1].x < card.latest.x) &&
      card.latest.x >= first) {
    values.push({ x: Math.min(card.latest.x, last), y: card.latest.y });
  }
  const shown = values.filter((v) => v.y !== null && v.x >= first).map((v) => v.y);
  const [valueSet, thresholdSet, gapSet] = card.chart.data.datasets;
  valueSet.data = values;
  const largest = Math.max(0, ...shown);
  const atEdge = card.threshold > 0 && largest > 0 && card.threshold > farAbove * largest;
  // The values' own scale, with room above the largest, and the threshold's unless it is
  // drawn on the edge: never an empty axis while there is a value or a threshold.
  const top = atEdge ? largest * 1.25 : Math.max(largest, card.threshold);
  const y = card.chart.options.scales.y;
  y.max = atEdge ? top : undefined;
  y.suggestedMax = top > 0 ? top * 1.1 : 1;
  thresholdSet.data = [{ x: first, y: atEdge ? top : card.threshold },
    { x: last, y: atEdge ? top : card.threshold }];
  card.chart.options.plugins.thresholdAtEdge.text =
    atEdge ? 'threshold ' + thresholdText(card.threshold, card.unit) + ' \u2191' : '';
  card.element.dataset.thresholdAtEdge = atEdge ? '1' : '0';
  gapSet.data = gaps;
  const periods = shadedPeriods(history, card.stepMs);
  // A rule reached now is shaded from since when it is to the chart's right edge, also where
  // the history's coarser steps have not written its latest checks yet.
  if (card.since) {
    const since = card.since.time * 1000;
    const lasting = periods[periods.length - 1];
    if (lasting && lasting.to >= since) {
      lasting.to = Math.max(lasting.to, last);
    } else {
      periods.push({ from: since, to: last });
    }
  }
  card.chart.options.plugins.reachedShading.periods = periods;
  card.element.dataset.periods = String(periods.length);
  card.spanMs = last - first;
  card.chart.options.scales.x.min = first;
  card.chart.options.scales.x.max = last;
  card.chart.update();
}

// "12:00:05 · 3 s ago": the last round's end and its age, which grows while the monitor
// does not answer.
function roundText() {
  if (page.roundEnded === null) {
    return 'last round: …';
  }
  const age = Math.max(0, Math.round(Date.now() / 1000 - page.roundEnded));
  return 'last round ' + formatTime(page.roundEnded) + ' \u00b7 ' + age + ' s ago';
}

function setPill(id, text, cls) {
  const pill = document.getElementById(id);
  pill.textContent = text;
  pill.className = 'pill' + (cls ? ' ' + cls : '');
}

// The appliance, what its rules say at a glance, and the monitor's and the resource-
// monitoring service's state; the tab's title carries the count and the name.
function updateHeader(document_) {
  const monitor = document_.monitor || {};
  const name = monitor.appliance || defaultTitle;
  const rules = document_.rules || [];
  const reached = rules.filter(isReached).length;
  const lacking = rules.filter(lacksValue).length;
  document.getElementById('appliance').textContent = name;
  const summary = document.getElementById('summary');
  summary.textContent = reached + ' of ' + rules.length + ' reached, ' + lacking +
    ' without a value';
  summary.className = reached > 0 ? 'reached' : lacking > 0 ? 'lacking' : '';
  document.title = reached + ' of ' + rules.length + ' reached \u00b7 ' + name;
  setPill('monitor-state', 'monitor running', 'ok');
  setPill('service-state', monitor.resource_monitor_answers
    ? 'resource monitor: answering' : 'resource monitor: not answering',
  monitor.resource_monitor_answers ? 'ok' : 'bad');
  page.roundEnded = monitor.round_started + monitor.round_duration;
  setPill('round-state', roundText() + ', every ' + formatSeconds(monitor.interval) + ' s', '');
  document.body.classList.remove('stale');
  delete document.body.dataset.stale;
}

// The monitor stopped answering: everything its last round showed stays, dimmed (the
// summary, the resource-monitoring service's state, every card), with the round's age.
function showStale() {
  document.body.classList.add('stale');
  document.body.dataset.stale = '1';
  setPill('monitor-state', 'monitor not answering', 'bad');
  setPill('round-state', roundText(), 'bad');
}

// Beside the range, where the charts start later than it: "data from 18:13:31".
function showDataStart(firstMs) {
  const note = document.getElementById('range-note');
  if (firstMs === null) {
    note.textContent = '';
    return;
  }
  const moment = new Date(firstMs);
  const today = new Date().toDateString() === moment.toDateString();
  note.textContent = 'data from ' + (today ? formatTime(firstMs / 1000)
    : moment.toLocaleDateString([], { month: '2-digit', day: '2-digit' }) + ' ' +
      formatTime(firstMs / 1000).slice(0, 5));
}

// A group's cards in as many columns as its width holds, and in rows as even as they can
// be, so that no row is a lone card beside empty columns: five cards where four fit go in
// rows of three and two, and a shorter last row's cards widen to the group's width.
function fitColumns() {
  const styles = getComputedStyle(document.documentElement);
  const least = parseFloat(styles.getPropertyValue('--card-min')) || 300;
  for (const cards of document.querySelectorAll('.cards')) {
    const gap = parseFloat(getComputedStyle(cards).columnGap) || 0;
    const count = cards.children.length;
    const fit = Math.max(1, Math.floor((cards.clientWidth + gap) / (least + gap)));
    const columns = count ? Math.ceil(count / Math.ceil(count / fit)) : 1;
    cards.style.setProperty('--columns', String(Math.min(fit, columns)));
  }
}

if (typeof ResizeObserver !== 'undefined') {
  new ResizeObserver(fitColumns).observe(document.getElementById('groups'));
}

// Reached cards first, then those without a value, then the rest, each in the order in
// which the monitor lists them; and the groups in the order of their first card.
function orderCards() {
  const byRank = (a, b) => Number(a.dataset.rank) - Number(b.dataset.rank) ||
    Number(a.dataset.order) - Number(b.dataset.order);
  const sections = [...document.querySelectorAll('section.group')];
  for (const section of sections) {
    const cards = section.querySelector('.cards');
    const sorted = [...cards.children].sort(byRank);
    sorted.forEach((card) => cards.append(card));
    section.dataset.rank = sorted.length ? sorted[0].dataset.rank : '2';
  }
  const groups = document.getElementById('groups');
  sections.sort(byRank).forEach((section) => groups.append(section));
}

async function refresh() {
  const document_ = await getJson('/api/v1/rules');
  const monitor = document_.monitor || {};
  // Asked a few times per interval, so that a new round shows within a second of its end
  // rather than up to a whole interval later; only a new round costs the histories.
  if (monitor.interval > 0) {
    page.intervalMs = Math.min(1000, Math.max(250, monitor.interval * 250));
  }
  updateHeader(document_);
  if (monitor.round_started === page.lastRound) {
    return;
  }
  page.lastRound = monitor.round_started;
  const loading = document.getElementById('loading');
  if (loading) {
    loading.remove();
  }
  document.getElementById('empty').hidden = document_.rules.length > 0;
  const seen = new Set();
  const to = Date.now() / 1000;
  const range = page.rangeSeconds;
  const drawn = [];
  const lookups = [];
  for (const rule of document_.rules) {
    const name = ruleName(rule);
    seen.add(name);
    let card = page.cards.get(name);
    if (!card) {
      card = makeCard(rule);
      page.cards.set(name, card);
    }
    updateCard(card, rule, monitor.interval);
    // A rule removed meanwhile, or one without a history yet, has none.
    drawn.push({ card, history: getJson(historyPath(name, to - range, to)).catch(() => null) });
    if (isReached(rule) && !card.since) {
      lookups.push(lookUpSince(card, name, to).catch(() => {}));
    }
  }
  for (const [name, card] of page.cards) {
    if (!seen.has(name)) {
      if (card.chart) {
        card.chart.destroy();
      }
      card.element.remove();
      page.cards.delete(name);
    }
  }
  for (const section of document.querySelectorAll('section.group')) {
    const count = section.querySelectorAll('.card').length;
    if (count === 0) {
      section.remove();
    } else {
      // Small groups share a row on a wide screen; the style sizes each by its cards.
      section.style.setProperty('--cards', String(count));
    }
  }
  orderCards();
  fitColumns();
  await Promise.all(lookups);
  const histories = await Promise.all(drawn.map((entry) => entry.history));
  // An answer for a range chosen before the last choice is not drawn: the next look asks
  // again.
  if (range === page.rangeSeconds) {
    const begins = drawn.map(({ card }, i) => (histories[i] ? dataBegins(card, histories[i])
      : card.latest ? card.latest.x - card.stepMs : null)).filter((time) => time !== null);
    const first = begins.length ? Math.min(...begins) : null;
    drawn.forEach((entry, i) => drawHistory(entry.card,
      histories[i] || emptyHistory(to - range, to), range, first));
    showDataStart(first !== null && first > (to - range) * 1000 ? first : null);
  }
  page.rounds += 1;
  document.body.dataset.rounds = String(page.rounds);
  document.body.dataset.round = String(monitor.round_started);
  document.body.dataset.range = String(page.rangeSeconds);
}

// One range for every chart at once; the charts are drawn anew at the next look.
for (const button of document.querySelectorAll('.range button')) {
  button.addEventListener('click', () => {
    page.rangeSeconds = Number(button.dataset.seconds);
    for (const other of document.querySelectorAll('.range button')) {
      other.setAttribute('aria-pressed', String(other === button));
    }
    page.lastRound = null;
  });
}

async function loop() {
  try {
    await refresh();
  } catch (error) {
    // 503: the monitor runs, and its first round is not done yet.
    if (error.status === 503) {
      setPill('round-state', 'first round under way', '');
    } else {
      showStale();
    }
  }
  setTimeout(loop, page.intervalMs);
}

loop();

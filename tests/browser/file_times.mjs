// A reporter for node's test runner that prints, after the run, how long
// each test file took from its first event to its last (wall time, with its
// servers' start), slowest first: where to look when the suite grows slow.
import path from "node:path";

export default async function* fileTimes(source) {
  const spans = new Map();
  for await (const event of source) {
    const file = event.data && event.data.file;
    if (!file) continue;
    const now = Date.now();
    const span = spans.get(file) || { first: now, last: now };
    span.last = now;
    spans.set(file, span);
  }
  const rows = [...spans].map(([file, s]) => [path.basename(file), (s.last - s.first) / 1000]).sort((a, b) => b[1] - a[1]);
  yield "# browser test files, wall time:\n";
  for (const [name, seconds] of rows) yield `#   ${seconds.toFixed(1).padStart(6)} s  ${name}\n`;
}

// A reporter for node's test runner that prints, after the run, how long
// each test file's process took (with its servers' start and stop), slowest
// first: where to look when the suite grows slow. Files run side by side, so
// the times add up to more than the run's.
import path from "node:path";

export default async function* fileTimes(source) {
  const seconds = new Map();
  for await (const event of source) {
    const { file, name, details } = event.data || {};
    // The runner reports each file as a test named by the file's path.
    if (!file || name !== file || !details || typeof details.duration_ms !== "number") continue;
    if (event.type !== "test:complete" && event.type !== "test:pass" && event.type !== "test:fail") continue;
    seconds.set(file, details.duration_ms / 1000);
  }
  const rows = [...seconds].map(([file, s]) => [path.basename(file), s]).sort((a, b) => b[1] - a[1]);
  yield "# browser test files, wall time:\n";
  for (const [name, s] of rows) yield `#   ${s.toFixed(1).padStart(6)} s  ${name}\n`;
}

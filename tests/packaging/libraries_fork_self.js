// Run by the packed node: prints what it takes for its own executable, forks itself and
// prints what the child takes for its own; the child runs the same file with "child".
const childProcess = require("child_process");
const fs = require("fs");

function self() {
  return {execPath: process.execPath, exe: fs.readlinkSync("/proc/self/exe")};
}

if (process.argv[2] === "child") {
  process.send(self(), () => process.disconnect());
} else {
  const parent = self();
  console.log(`parent execPath: ${parent.execPath}`);
  console.log(`parent exe: ${parent.exe}`);
  // execArgv: the parent's own (-e and its code) would make the child run that code again.
  const child = childProcess.fork(__filename, ["child"], {execArgv: []});
  child.on("message", (seen) => {
    console.log(`child execPath: ${seen.execPath}`);
    console.log(`child exe: ${seen.exe}`);
  });
  child.on("exit", (code, signal) => console.log(`child exit: ${code} ${signal}`));
}

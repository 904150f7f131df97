// A host for the tests: starts two censuses of the reporter at its first
// argument, prints each reporter's pid once both run, then waits to be
// killed.

import AudioCensus
import Foundation

// Each line at once, even into a pipe.
func say(_ line: String) {
  FileHandle.standardOutput.write(Data((line + "\n").utf8))
}

let binary = URL(fileURLWithPath: CommandLine.arguments[1])
let censuses = [Census(binary: binary), Census(binary: binary)]
for census in censuses {
  for await state in await census.states() where state == .running { break }
}
for census in censuses {
  say(String(await census.pid ?? -1))
}
while true { try await Task.sleep(for: .seconds(60)) }

// Prints a line whenever a process starts or stops running audio input:
//
//     pid 4242 org.example.Recorder started audio input
//
// Ctrl-C stops the census (its standard input closes, and it exits 0).
//
// Usage: census-watch [PATH_TO_AUDIO_CENSUS]

import AudioCensus
import Foundation

#if canImport(Glibc)
  import Glibc
#elseif canImport(Darwin)
  import Darwin
#endif

// Each line at once, even into a pipe.
func say(_ line: String) {
  FileHandle.standardOutput.write(Data((line + "\n").utf8))
}

let arguments = CommandLine.arguments
let binary = arguments.count > 1 ? arguments[1] : "/usr/bin/audio-census"
let census = Census(binary: URL(fileURLWithPath: binary))

func name(_ process: AudioProcess) -> String {
  if !process.bundleId.isEmpty { return process.bundleId }
  let base = URL(fileURLWithPath: process.path).lastPathComponent
  return process.path.isEmpty ? "(unknown)" : base
}

var signalSources: [DispatchSourceSignal] = []
for number in [SIGINT, SIGTERM] {
  signal(number, SIG_IGN)
  let source = DispatchSource.makeSignalSource(signal: number, queue: .global())
  source.setEventHandler {
    Task {
      await census.stop()
      exit(0)
    }
  }
  source.resume()
  signalSources.append(source)
}

Task {
  for await error in await census.errors() {
    FileHandle.standardError.write(Data("audio-census: \(error)\n".utf8))
  }
}

for await change in await census.changes() {
  switch change {
  case .inputStarted(let process): say("pid \(process.pid) \(name(process)) started audio input")
  case .inputStopped(let process): say("pid \(process.pid) \(name(process)) stopped audio input")
  }
}

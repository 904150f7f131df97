// swift-tools-version: 6.0
import PackageDescription

let package = Package(
  name: "AudioCensus",
  platforms: [.macOS(.v13)],
  products: [
    .library(name: "AudioCensus", targets: ["AudioCensus"]),
    .executable(name: "census-watch", targets: ["census-watch"]),
  ],
  targets: [
    .target(name: "AudioCensus"),
    .executableTarget(name: "census-watch", dependencies: ["AudioCensus"]),
    // A host with two censuses, for the tests of what a host's death leaves.
    .executableTarget(
      name: "census-test-host", dependencies: ["AudioCensus"], path: "Tests/CensusTestHost"),
    .testTarget(name: "AudioCensusTests", dependencies: ["AudioCensus"]),
  ],
  swiftLanguageModes: [.v6]
)

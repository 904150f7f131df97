// A JSON reader that keeps the order of an object's members, which the
// line's form fixes and Foundation's readers do not keep.

/// One JSON value, with its object members in the order they were written.
enum JSONValue: Equatable, Sendable {
  case null
  case bool(Bool)
  /// A number as written: its text, so that 1.5 and 2147483648 can be told
  /// from an Int32.
  case number(String)
  case string(String)
  case array([JSONValue])
  case object([(String, JSONValue)])

  static func == (a: JSONValue, b: JSONValue) -> Bool {
    switch (a, b) {
    case (.null, .null): return true
    case let (.bool(x), .bool(y)): return x == y
    case let (.number(x), .number(y)): return x == y
    case let (.string(x), .string(y)): return x == y
    case let (.array(x), .array(y)): return x == y
    case let (.object(x), .object(y)):
      return x.count == y.count && zip(x, y).allSatisfy { $0.0 == $1.0 && $0.1 == $1.1 }
    default: return false
    }
  }

  /// The value as compact JSON text, members in order.
  var text: String {
    switch self {
    case .null: return "null"
    case .bool(let value): return value ? "true" : "false"
    case .number(let text): return text
    case .string(let value): return JSONValue.quoted(value)
    case .array(let items): return "[" + items.map(\.text).joined(separator: ",") + "]"
    case .object(let members):
      return "{" + members.map { JSONValue.quoted($0.0) + ":" + $0.1.text }.joined(separator: ",") + "}"
    }
  }

  private static func quoted(_ value: String) -> String {
    var out = "\""
    for scalar in value.unicodeScalars {
      switch scalar {
      case "\"": out += "\\\""
      case "\\": out += "\\\\"
      case "\n": out += "\\n"
      case "\t": out += "\\t"
      case "\r": out += "\\r"
      default:
        if scalar.value < 0x20 {
          let hex = String(scalar.value, radix: 16)
          out += "\\u" + String(repeating: "0", count: 4 - hex.count) + hex
        } else {
          out.unicodeScalars.append(scalar)
        }
      }
    }
    return out + "\""
  }
}

/// Why a text is not JSON.
struct JSONSyntaxError: Error, Sendable {
  let message: String
}

/// Reads one JSON text (RFC 8259), nothing before or after it but white space.
func parseJSON(_ text: String) throws(JSONSyntaxError) -> JSONValue {
  var reader = JSONReader(bytes: Array(text.utf8))
  reader.skipSpace()
  let value = try reader.value(depth: 0)
  reader.skipSpace()
  guard reader.at == reader.bytes.count else { throw reader.fault("text after the value") }
  return value
}

private struct JSONReader {
  let bytes: [UInt8]
  var at = 0
  // Deeper than any line of the protocol; bounds the recursion.
  static let maxDepth = 64

  func fault(_ what: String) -> JSONSyntaxError {
    JSONSyntaxError(message: "\(what) at byte \(at)")
  }

  mutating func skipSpace() {
    while at < bytes.count, [0x20, 0x09, 0x0A, 0x0D].contains(bytes[at]) { at += 1 }
  }

  mutating func literal(_ word: String, _ value: JSONValue) throws(JSONSyntaxError) -> JSONValue {
    let expected = Array(word.utf8)
    guard bytes.count - at >= expected.count, Array(bytes[at..<at + expected.count]) == expected
    else { throw fault("an unknown word") }
    at += expected.count
    return value
  }

  mutating func value(depth: Int) throws(JSONSyntaxError) -> JSONValue {
    guard depth < JSONReader.maxDepth else { throw fault("nesting too deep") }
    guard at < bytes.count else { throw fault("the text ends") }
    switch bytes[at] {
    case UInt8(ascii: "{"): return try object(depth: depth)
    case UInt8(ascii: "["): return try array(depth: depth)
    case UInt8(ascii: "\""): return .string(try string())
    case UInt8(ascii: "t"): return try literal("true", .bool(true))
    case UInt8(ascii: "f"): return try literal("false", .bool(false))
    case UInt8(ascii: "n"): return try literal("null", .null)
    default: return try number()
    }
  }

  mutating func object(depth: Int) throws(JSONSyntaxError) -> JSONValue {
    at += 1
    var members: [(String, JSONValue)] = []
    skipSpace()
    if at < bytes.count, bytes[at] == UInt8(ascii: "}") {
      at += 1
      return .object(members)
    }
    while true {
      skipSpace()
      guard at < bytes.count, bytes[at] == UInt8(ascii: "\"") else { throw fault("a member name expected") }
      let name = try string()
      skipSpace()
      guard at < bytes.count, bytes[at] == UInt8(ascii: ":") else { throw fault("':' expected") }
      at += 1
      skipSpace()
      members.append((name, try value(depth: depth + 1)))
      skipSpace()
      guard at < bytes.count else { throw fault("the object is not closed") }
      if bytes[at] == UInt8(ascii: ",") {
        at += 1
      } else if bytes[at] == UInt8(ascii: "}") {
        at += 1
        return .object(members)
      } else {
        throw fault("',' or '}' expected")
      }
    }
  }

  mutating func array(depth: Int) throws(JSONSyntaxError) -> JSONValue {
    at += 1
    var items: [JSONValue] = []
    skipSpace()
    if at < bytes.count, bytes[at] == UInt8(ascii: "]") {
      at += 1
      return .array(items)
    }
    while true {
      skipSpace()
      items.append(try value(depth: depth + 1))
      skipSpace()
      guard at < bytes.count else { throw fault("the array is not closed") }
      if bytes[at] == UInt8(ascii: ",") {
        at += 1
      } else if bytes[at] == UInt8(ascii: "]") {
        at += 1
        return .array(items)
      } else {
        throw fault("',' or ']' expected")
      }
    }
  }

  mutating func hex4() throws(JSONSyntaxError) -> UInt32 {
    guard bytes.count - at >= 4 else { throw fault("a short \\u escape") }
    var value: UInt32 = 0
    for _ in 0..<4 {
      guard let digit = UInt32(String(UnicodeScalar(bytes[at])), radix: 16) else {
        throw fault("a bad \\u escape")
      }
      value = value * 16 + digit
      at += 1
    }
    return value
  }

  mutating func string() throws(JSONSyntaxError) -> String {
    at += 1
    var raw: [UInt8] = []
    while true {
      guard at < bytes.count else { throw fault("the string is not closed") }
      let byte = bytes[at]
      at += 1
      switch byte {
      case UInt8(ascii: "\""):
        // Invalid UTF-8 in the text was already repaired when it became a
        // String; the escapes below only make valid scalars.
        return String(decoding: raw, as: UTF8.self)
      case UInt8(ascii: "\\"):
        guard at < bytes.count else { throw fault("the string is not closed") }
        let escape = bytes[at]
        at += 1
        let simple: [UInt8: UInt8] = [
          UInt8(ascii: "\""): 0x22, UInt8(ascii: "\\"): 0x5C, UInt8(ascii: "/"): 0x2F,
          UInt8(ascii: "b"): 0x08, UInt8(ascii: "f"): 0x0C, UInt8(ascii: "n"): 0x0A,
          UInt8(ascii: "r"): 0x0D, UInt8(ascii: "t"): 0x09,
        ]
        if let plain = simple[escape] {
          raw.append(plain)
        } else if escape == UInt8(ascii: "u") {
          var code = try hex4()
          if (0xD800..<0xDC00).contains(code), bytes.count - at >= 6,
            bytes[at] == UInt8(ascii: "\\"), bytes[at + 1] == UInt8(ascii: "u")
          {
            let mark = at
            at += 2
            let low = try hex4()
            if (0xDC00..<0xE000).contains(low) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00)
            } else {
              at = mark
            }
          }
          let scalar = UnicodeScalar(code) ?? "\u{FFFD}"
          raw.append(contentsOf: Array(String(scalar).utf8))
        } else {
          throw fault("an unknown escape")
        }
      default:
        guard byte >= 0x20 else { throw fault("a raw control character in a string") }
        raw.append(byte)
      }
    }
  }

  mutating func number() throws(JSONSyntaxError) -> JSONValue {
    let start = at
    func digits(_ reader: inout JSONReader) -> Int {
      let from = reader.at
      while reader.at < reader.bytes.count, (0x30...0x39).contains(reader.bytes[reader.at]) {
        reader.at += 1
      }
      return reader.at - from
    }
    if at < bytes.count, bytes[at] == UInt8(ascii: "-") { at += 1 }
    let whole = at
    guard digits(&self) > 0 else { throw fault("a value expected") }
    guard bytes[whole] != UInt8(ascii: "0") || at - whole == 1 else { throw fault("a leading zero") }
    if at < bytes.count, bytes[at] == UInt8(ascii: ".") {
      at += 1
      guard digits(&self) > 0 else { throw fault("digits expected after '.'") }
    }
    if at < bytes.count, bytes[at] == UInt8(ascii: "e") || bytes[at] == UInt8(ascii: "E") {
      at += 1
      if at < bytes.count, bytes[at] == UInt8(ascii: "+") || bytes[at] == UInt8(ascii: "-") { at += 1 }
      guard digits(&self) > 0 else { throw fault("digits expected in the exponent") }
    }
    return .number(String(decoding: bytes[start..<at], as: UTF8.self))
  }
}

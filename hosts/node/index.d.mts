// The ES module entry's types: the same declarations as index.d.ts, whose
// module is the CommonJS entry, with its exports object as the default.
export * from './index.js';
import * as census from './index.js';
export default census;

import census from './index.js';

export const { startCensus, Census, CensusError, parseSnapshot, inputChanges } = census;
export default census;

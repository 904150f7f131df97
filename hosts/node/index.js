'use strict';

const { Census, CensusError, startCensus } = require('./census');
const { parseSnapshot, inputChanges } = require('./snapshot');

module.exports = { startCensus, Census, CensusError, parseSnapshot, inputChanges };

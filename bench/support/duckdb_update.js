// The yardstick of a whole-column replace: the same CSV table loaded into an
// in-memory DuckDB database (every column as text), then one UPDATE of a
// column replacing a text in every cell, timed alone.
//
// Usage: node duckdb_update.js PACKAGE_FOLDER CSV COLUMN FIND REPLACEMENT [THREADS]
//   PACKAGE_FOLDER is where the @duckdb/node-api package is installed (its
//   node_modules below it). Prints one line:
//   "load_ms <ms> update_ms <ms> rows <n> cpu_ms <user+system of this process during the update>"
// or "missing <reason>" when the package cannot be loaded.

'use strict';

const { createRequire } = require('module');
const path = require('path');

async function main() {
    const [folder, csv, column, find, replacement, threadsText] = process.argv.slice(2);
    if (!folder || !csv || !column || find === undefined || replacement === undefined) {
        console.log('missing arguments');
        process.exit(2);
    }
    let duckdb;
    try {
        duckdb = createRequire(path.join(path.resolve(folder), 'package.json'))('@duckdb/node-api');
    } catch (error) {
        console.log(`missing @duckdb/node-api in ${folder}`);
        return;
    }
    const quote = (text) => `'${String(text).replace(/'/g, "''")}'`;
    const name = `"${column.replace(/"/g, '""')}"`;
    const instance = await duckdb.DuckDBInstance.create(':memory:', { threads: String(threadsText || 4) });
    const connection = await instance.connect();
    const loadStart = performance.now();
    await connection.run(`CREATE TABLE t AS SELECT * FROM read_csv(${quote(csv)}, header = true, all_varchar = true)`);
    const loadMs = performance.now() - loadStart;
    const cpu = process.cpuUsage();
    const start = performance.now();
    const result = await connection.run(`UPDATE t SET ${name} = replace(${name}, ${quote(find)}, ${quote(replacement)})`);
    const updateMs = performance.now() - start;
    const used = process.cpuUsage(cpu);
    const rows = result.rowsChanged;
    console.log(`load_ms ${loadMs.toFixed(1)} update_ms ${updateMs.toFixed(1)} rows ${rows} cpu_ms ${((used.user + used.system) / 1000).toFixed(1)}`);
    connection.closeSync();
    instance.closeSync();
}

main().catch((error) => {
    console.log(`failed ${error.message}`);
    process.exit(1);
});

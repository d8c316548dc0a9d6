'use strict';
// The SQL engine behind the emulator: one in-memory DuckDB database, one DuckDB
// connection per open server transaction (BEGIN on start, COMMIT/ROLLBACK at the
// end), so that work becomes visible to others on commit only. Schema names are
// bucket paths ("bucket/schema"), used verbatim as DuckDB schema names.
const arrow = require('apache-arrow');
const duck = require('@duckdb/node-api');
const conv = require('./arrow_convert');
const ingest = require('./arrow_ingest');
const { notFound, badRequest, ServerError } = require('./errors');

const q = conv.quoteIdent;
const CHUNK_ROWS = 2048; // DuckDB's vector size: rows per appended data chunk

// Runs async jobs one after another: a DuckDB connection runs one statement at a time.
class SerialQueue {
  constructor() { this.tail = Promise.resolve(); }
  run(job) {
    const result = this.tail.then(job);
    this.tail = result.catch(() => {});
    return result;
  }
}

// Refusals of work in a transaction that a failed statement aborted: a statement
// answers like any SQL error, other requests (and commit) as a conflict.
const abortedAsStatement = (message) => badRequest(message, 'QueryError');
const abortedAsConflict = (message) => new ServerError(409, 'TransactionConflict', message);

class Transaction {
  constructor(txid, connection) {
    this.txid = txid;
    this.connection = connection;
    this.queue = new SerialQueue();
    this.startedAt = Date.now();
    this.abortedBy = null; // message of the statement that aborted the transaction
  }

  // Runs a job on the connection after the jobs queued before it. A statement that
  // fails while executing leaves DuckDB's transaction aborted, and DuckDB then takes a
  // COMMIT as a silent rollback; so a failure is followed by a look at whether the
  // transaction survived it (a statement refused by the parser or binder leaves it
  // usable), and an aborted transaction refuses all further work here.
  use(job, refuse = abortedAsConflict) {
    return this.queue.run(async () => {
      if (this.abortedBy !== null) throw this.refusal(refuse);
      try {
        return await job(this.connection);
      } catch (e) {
        if (e.abortsTransaction || !(await this.usable())) this.abortedBy = e.message.split('\n')[0];
        throw e;
      }
    });
  }

  refusal(refuse) {
    return refuse(`Transaction ${this.txid} was aborted by a failed statement (${this.abortedBy}); ` +
      'it can only be rolled back');
  }

  run(sql, params, refuse) {
    return this.use((connection) => connection.run(sql, params), refuse);
  }

  async usable() {
    try {
      await this.connection.run('SELECT 1');
      return true;
    } catch {
      return false;
    }
  }
}

const quoteText = (text) => "'" + String(text).replace(/'/g, "''") + "'";

// SQL literal of a session option's value (decoded protobuf: 64-bit integers as text).
function sessionValueSql(option) {
  if (option.string_value !== undefined) return quoteText(option.string_value);
  if (option.int_value !== undefined) return `${BigInt(option.int_value)}::BIGINT`;
  if (option.double_value !== undefined) return `${Number(option.double_value)}::DOUBLE`;
  if (option.bool_value !== undefined) return option.bool_value ? 'true' : 'false';
  throw badRequest(`Session option '${option.name}' has no supported value`, 'InvalidSessionOption');
}

// Splits "a/b/c" into the schema "a/b" and the table "c".
function splitTablePath(path) {
  const cut = path.lastIndexOf('/');
  if (cut <= 0 || cut === path.length - 1) throw badRequest(`Invalid table path '${path}'`);
  return { schema: path.slice(0, cut), table: path.slice(cut + 1) };
}

// Each payload column must have the type of its table column, as the server stores
// the payload's type (a column of nulls only fits any): a value is never converted
// into another type on its way in. DuckDB names the stored types, so that both sides
// are spelt alike.
async function checkPayloadTypes(connection, fields, names, tableTypes) {
  const { stored, refusal } = ingest.storedFields(fields);
  if (refusal) throw badRequest(refusal);
  const typed = fields.flatMap((f, k) => (f.type.typeId === arrow.Type.Null ? [] : [k]));
  if (typed.length === 0) return;
  let payloadTypes;
  try {
    payloadTypes = (await connection.run(`SELECT ${typed.map((k) => `NULL::${stored[k]}`).join(', ')}`)).columnTypes();
  } catch (e) {
    throw badRequest(`Payload types cannot be stored: ${e.message}`);
  }
  typed.forEach((k, n) => {
    if (String(payloadTypes[n]) === String(tableTypes[k])) return;
    throw badRequest(`Column '${fields[k].name}' has type ${ingest.typeName(fields[k].type)}, stored as ` +
      `${payloadTypes[n]}, but the table's column '${names[k]}' is ${tableTypes[k]}`);
  });
}

// The payload as DuckDB data chunks, every value converted and nothing appended
// yet: a value the table cannot take refuses the whole payload, naming its column.
function payloadChunks(arrowTable, types) {
  const fields = arrowTable.schema.fields;
  const chunks = [];
  let firstRow = 0;
  for (const batch of arrowTable.batches) {
    const columns = batch.data.children.map((data, k) =>
      refusingValues(fields[k], () => ingest.columnValues(data, firstRow)));
    for (let start = 0; start < batch.numRows; start += CHUNK_ROWS) {
      const rows = Math.min(CHUNK_ROWS, batch.numRows - start);
      const chunk = duck.DuckDBDataChunk.create(types, rows);
      columns.forEach((values, k) =>
        refusingValues(fields[k], () => chunk.setColumnValues(k, values.slice(start, start + rows))));
      chunks.push(chunk);
    }
    firstRow += batch.numRows;
  }
  return chunks;
}

// Runs a conversion of one column's values; a value it cannot convert refuses the
// payload, naming the column.
function refusingValues(field, convert) {
  try {
    return convert();
  } catch (e) {
    throw badRequest(ingest.valueRefusal(field, e.message));
  }
}

class Engine {
  constructor({ buckets = ['bucket'], firstTxid = 1000n } = {}) {
    this.defaultBuckets = buckets;
    this.firstTxid = BigInt(firstTxid);
  }

  async open() {
    this.instance = await duck.DuckDBInstance.create(':memory:');
    this.admin = await this.instance.connect();
    this.adminQueue = new SerialQueue();
    this.transactions = new Map(); // txid text -> Transaction
    // Ids stay unique over the server's life, as a real server's are: a request
    // still on its way from before a reset never names a later transaction.
    this.nextTxid ??= this.firstTxid;
    this.buckets = new Set(this.defaultBuckets);
    this.insertedRows = new Map(); // "schema/table" -> rows ever inserted
  }

  async reset() {
    for (const tx of this.transactions.values()) tx.connection.closeSync();
    this.admin.closeSync();
    this.instance.closeSync();
    await this.open();
  }

  close() {
    for (const tx of this.transactions.values()) tx.connection.closeSync();
    this.admin?.closeSync();
    this.instance?.closeSync();
  }

  // Autocommit SQL for the control interface (test set-up).
  adminRun(sql, params) {
    return this.adminQueue.run(() => this.admin.run(sql, params));
  }

  async startTransaction() {
    const txid = this.nextTxid++;
    const connection = await this.instance.connect();
    await connection.run('BEGIN TRANSACTION');
    const tx = new Transaction(txid, connection);
    this.transactions.set(txid.toString(), tx);
    return txid;
  }

  tx(txid) {
    const tx = this.transactions.get(BigInt(txid).toString());
    if (!tx) throw notFound('NoSuchTransaction', `Transaction ${txid} does not exist`);
    return tx;
  }

  // Commit of an aborted transaction answers 409 and leaves it open (and aborted), so
  // that the client's rollback still finds it; any other end closes it.
  async endTransaction(txid, commit) {
    const tx = this.tx(txid);
    const key = tx.txid.toString();
    this.transactions.delete(key);
    await tx.queue.run(async () => {
      if (commit && tx.abortedBy !== null) {
        this.transactions.set(key, tx);
        throw tx.refusal(abortedAsConflict);
      }
      try {
        await tx.connection.run(commit ? 'COMMIT' : 'ROLLBACK');
      } catch (e) {
        throw new ServerError(409, 'TransactionConflict', e.message);
      } finally {
        tx.connection.closeSync();
      }
    });
  }

  openTransactions() {
    return [...this.transactions.keys()];
  }

  async schemaNames(tx) {
    const r = await tx.run(
      'SELECT schema_name FROM duckdb_schemas() WHERE database_name = current_database() ORDER BY schema_name');
    return (await r.getRows()).map((row) => row[0]);
  }

  async schemaExists(tx, schema) {
    return (await this.schemaNames(tx)).includes(schema);
  }

  // Entries below `path`: "bucket/" (or "bucket") lists the bucket's schemas; a
  // schema path lists the schemas nested below it. Names are relative to the path.
  async listSchemas(tx, path, prefix) {
    const base = path.endsWith('/') ? path.slice(0, -1) : path;
    if (base === '') throw badRequest('A bucket must be given');
    const all = await this.schemaNames(tx);
    const bucketKnown = this.buckets.has(base) || all.some((s) => s.startsWith(base + '/'));
    if (!bucketKnown && !all.includes(base)) {
      throw notFound(base.includes('/') ? 'NoSuchKey' : 'NoSuchBucket', `'${base}' does not exist`);
    }
    return all
      .filter((s) => s.startsWith(base + '/'))
      .map((s) => s.slice(base.length + 1))
      .filter((n) => prefix === undefined || n.startsWith(prefix));
  }

  async requireSchema(tx, schema) {
    if (!(await this.schemaExists(tx, schema))) throw notFound('NoSuchKey', `Schema '${schema}' does not exist`);
  }

  async listTables(tx, schema) {
    await this.requireSchema(tx, schema);
    const r = await tx.run(
      'SELECT table_name, estimated_size FROM duckdb_tables() WHERE schema_name = $1 ORDER BY table_name', [schema]);
    return (await r.getRows()).map(([name, rows]) => ({ name, numRows: rows ?? 0 }));
  }

  async tableExists(tx, schema, table) {
    const r = await tx.run(
      'SELECT 1 FROM duckdb_tables() WHERE schema_name = $1 AND table_name = $2', [schema, table]);
    return (await r.getRows()).length > 0;
  }

  async requireTable(tx, schema, table) {
    if (!(await this.tableExists(tx, schema, table))) {
      throw notFound('NoSuchKey', `Table '${schema}/${table}' does not exist`);
    }
  }

  // Arrow fields of a table's columns, with their nullability.
  async tableFields(tx, schema, table) {
    await this.requireTable(tx, schema, table);
    const r = await tx.run(`SELECT * FROM ${q(schema)}.${q(table)} LIMIT 0`);
    const names = r.columnNames();
    const types = r.columnTypes();
    const nn = await tx.run(
      'SELECT column_name, is_nullable FROM duckdb_columns() WHERE schema_name = $1 AND table_name = $2',
      [schema, table]);
    const nullable = new Map((await nn.getRows()).map(([n, isNull]) => [n, isNull]));
    return names.map((n, i) => new arrow.Field(n, conv.arrowType(types[i]), nullable.get(n) !== false));
  }

  // Creates the table (and a missing schema) from an Arrow schema, or nothing: a
  // column type the server cannot store exactly is refused before anything is made,
  // and a table DuckDB refuses takes its new schema with it.
  async createTable(tx, schema, table, arrowSchema) {
    const { stored, refusal } = ingest.storedFields(arrowSchema.fields);
    if (refusal) throw badRequest(refusal);
    const newSchema = !(await this.schemaExists(tx, schema));
    if (!newSchema && await this.tableExists(tx, schema, table)) {
      throw new ServerError(409, 'TableAlreadyExists', `Table '${schema}/${table}' already exists`);
    }
    if (newSchema) await tx.run(`CREATE SCHEMA ${q(schema)}`);
    try {
      await tx.run(ingest.createTableSql(`${q(schema)}.${q(table)}`, arrowSchema.fields, stored));
    } catch (e) {
      if (e instanceof ServerError) throw e;
      if (newSchema) await tx.run(`DROP SCHEMA ${q(schema)}`).catch(() => {});
      throw badRequest(`Table '${schema}/${table}' cannot be created: ${e.message}`);
    }
    this.buckets.add(schema.split('/')[0]);
  }

  async dropTable(tx, schema, table) {
    await this.requireTable(tx, schema, table);
    await tx.run(`DROP TABLE ${q(schema)}.${q(table)}`);
  }

  // Appends every row of the Arrow table to the DuckDB table, inside the transaction,
  // or none: each payload column must have the type its table column has (as the
  // server stores it), and every value is converted before the first row is
  // appended, so that a refused payload leaves the table and the transaction as they
  // were. A failure while appending aborts the transaction, as any failed statement.
  // With `store` false the rows are checked against the table and counted only (for
  // ingestion benchmarks, where appending would dominate).
  async insertRows(tx, schema, table, arrowTable, { store = true } = {}) {
    await this.requireTable(tx, schema, table);
    return tx.use(async (connection) => {
      const columns = await connection.run(`SELECT * FROM ${q(schema)}.${q(table)} LIMIT 0`);
      const fields = arrowTable.schema.fields;
      const types = columns.columnTypes();
      if (fields.length !== types.length) {
        throw badRequest(`Table has ${types.length} columns, payload has ${fields.length}`);
      }
      await checkPayloadTypes(connection, fields, columns.columnNames(), types);
      const counted = () => {
        const key = `${schema}/${table}`;
        this.insertedRows.set(key, (this.insertedRows.get(key) ?? 0) + arrowTable.numRows);
        return arrowTable.numRows;
      };
      if (!store) return counted();
      const chunks = payloadChunks(arrowTable, types);
      const appender = await connection.createAppender(table, schema);
      try {
        for (const chunk of chunks) appender.appendDataChunk(chunk);
        appender.flushSync();
      } catch (e) {
        // Closing flushes again and fails once more, with a message that hides the cause.
        try { appender.closeSync(); } catch { /* the first failure is the one reported */ }
        throw Object.assign(badRequest(`Rows do not fit the table: ${e.message}`), { abortsTransaction: true });
      }
      appender.closeSync();
      return counted();
    });
  }

  async tableStats(tx, schema, table) {
    await this.requireTable(tx, schema, table);
    const rows = await (await tx.run(`SELECT count(*) FROM ${q(schema)}.${q(table)}`)).getRows();
    const cols = await (await tx.run(
      'SELECT count(*) FROM duckdb_columns() WHERE schema_name = $1 AND table_name = $2', [schema, table])).getRows();
    const numRows = Number(rows[0][0]);
    return {
      numRows,
      sizeInBytes: numRows * Number(cols[0][0]) * 8,
      writeAmplification: 1,
      rowInsertionCount: this.insertedRows.get(`${schema}/${table}`) ?? 0,
      isExternalRowidAlloc: false,
    };
  }

  // Session options of a start-query request: session settings (scope 1) become
  // DuckDB settings, user variables (scope 0) DuckDB variables (getvariable('name')).
  // Unknown settings are refused before anything runs, so the transaction stays usable.
  // They belong to the statement, so an aborted transaction refuses them as it would it.
  async applySessionOptions(tx, options) {
    if (options.length === 0) return;
    const run = (sql) => tx.run(sql, undefined, abortedAsStatement);
    const known = new Set((await (await run('SELECT name FROM duckdb_settings()')).getRows()).map((r) => r[0]));
    const statements = [];
    for (const o of options) {
      const value = sessionValueSql(o);
      if (Number(o.scope ?? 0) === 1) {
        if (!known.has(o.name)) throw badRequest(`Unknown session setting '${o.name}'`, 'InvalidSessionOption');
        statements.push(`SET ${q(o.name)} = ${value}`);
      } else {
        statements.push(`SET VARIABLE ${q(o.name)} = ${value}`);
      }
    }
    for (const sql of statements) {
      try {
        await run(sql);
      } catch (e) {
        if (e instanceof ServerError) throw e;
        throw badRequest(e.message, 'InvalidSessionOption');
      }
    }
  }

  // Runs SQL in the transaction and materialises the whole result.
  async execute(tx, sql) {
    return tx.use(async (connection) => {
      let r;
      try {
        r = await connection.run(sql);
      } catch (e) {
        throw badRequest(e.message, 'QueryError');
      }
      const columns = await r.getColumns();
      return {
        names: r.columnNames(),
        types: r.columnTypes(),
        columns,
        rowCount: columns.length ? columns[0].length : 0,
        statementType: r.statementType,
      };
    }, abortedAsStatement);
  }
}

module.exports = { Engine, splitTablePath, SerialQueue };

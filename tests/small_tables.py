"""Small DuckDB tables for the end-to-end tests."""


def create_tables(con, tables):
    """Creates each table of `tables` (name -> (column definitions, rows)) in `con` and fills it."""
    for name, (columns, rows) in tables.items():
        con.execute(f"CREATE TABLE {name} ({columns})")
        if rows:
            con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(rows[0]))})", rows)
    return con

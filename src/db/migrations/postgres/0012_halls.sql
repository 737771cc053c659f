-- Category halls of the hub, each on a floor; professions may belong to one.
CREATE TABLE halls (
    slug TEXT PRIMARY KEY NOT NULL,
    title TEXT NOT NULL,
    floor INTEGER NOT NULL DEFAULT 0,
    max_booths INTEGER NOT NULL DEFAULT 50,
    description TEXT NOT NULL DEFAULT ''
);

CREATE INDEX halls_floor_idx ON halls (floor);

ALTER TABLE professions ADD COLUMN hall_slug TEXT REFERENCES halls (slug);
